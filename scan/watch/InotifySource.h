// The watch's event source on Linux's inotify: one watch per directory.
#ifndef MORVILVULFIX_SCAN_WATCH_INOTIFYSOURCE_H_
#define MORVILVULFIX_SCAN_WATCH_INOTIFYSOURCE_H_

#include <memory>

#include "watch/EventSource.h"

namespace vulfix_scan {

// A new inotify source, or null with errno set.
std::unique_ptr<IEventSource> MakeInotifySource();

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_INOTIFYSOURCE_H_
