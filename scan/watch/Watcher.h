// --watch: vulfix-scan as a long-running host that follows its directories and its rule
// document, with the event source the environment gives (fanotify or inotify).
#ifndef MORVILVULFIX_SCAN_WATCH_WATCHER_H_
#define MORVILVULFIX_SCAN_WATCH_WATCHER_H_

#include <cstddef>
#include <string>

#include <morvilVulFix/IVulFixInterface.h>

#include "ExitCode.h"
#include "Scanner.h"
#include "cli/Options.h"
#include "report/Output.h"
#include "report/Printer.h"
#include "watch/Loader.h"
#include "watch/Reload.h"  // FirstLoad
#include "watch/WatchEnv.h"

namespace vulfix_scan {

// Watches the options' PATHs, which are to be directories (a file among them is refused, with
// exit status 2), and what is created below them, walks them
// first unless --no-initial-scan, and reports through `scanner` each file that appears or
// changes, once per burst of events on it. The rule document is loaded again into `worker`, on
// a thread of its own so that matching goes on meanwhile, when it is rewritten in place or
// replaced by a rename, or reached anew through a link swapped, and on SIGHUP; a rejected
// document keeps the rules in force. A root that comes to lead elsewhere starts the watch again
// in the process, which reads the document first: whatever was written meanwhile, or while a
// load or its walk ran, the rules in force are those of the last document the plug-in took.
// Returns on SIGINT or SIGTERM, or once every directory given is removed or moved away, with the
// exit status: 0 if a match was reported, 1 if none, 2 after an error (a watch that could not be
// set, a root gone, among them).
//
// What it reports it keeps true: once the tree and the rules have been quiet for a moment, the
// matches reported and not withdrawn are what a scan with the same options and roots and the
// rules in force finds. A match that ends is withdrawn (a "clear" record); after each load
// the roots are walked again, and matches new or changed are reported.
//
// `env` is the clock the watch settles paths by and the maker of its event source
// (CSystemWatchEnv: the system's).
//
// `output` is the one `printer` writes to, which `scanner`'s matches reach through the watch: the
// watch has a thread of its own write it, so that a reader that stops reading never holds up the
// loop (see COutput::WriteFromThread()).
ExitCode RunWatch(const Options& options, const std::string& strRulesLabel, const FirstLoad& first,
                  const RulesReader& read, IVulFixInterface& worker, CScanner& scanner,
                  CPrinter& printer, COutput& output, IWatchEnv& env);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_WATCHER_H_
