// Where vulfix-scan finds the plug-in.
#ifndef MORVILVULFIX_SCAN_PLUGINSEARCH_H_
#define MORVILVULFIX_SCAN_PLUGINSEARCH_H_

#include <string>

#include <ovkhost/PluginLoader.h>

#include "Status.h"

namespace vulfix_scan {

// Opens `strPlugin` when it is given, else the file $VULFIX_PLUGIN names, else the plug-in
// beside this executable (in the same folder, as in a build tree, or where the install puts it
// relative to the program). A failure says why, in words for "vulfix-scan: WHY".
Status OpenPlugin(const std::string& strPlugin, ovkhost::CPluginLoader& plugin);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_PLUGINSEARCH_H_
