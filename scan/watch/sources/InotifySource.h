// The watch's event source on Linux's inotify: one watch per directory.
#ifndef MORVILVULFIX_SCAN_WATCH_SOURCES_INOTIFYSOURCE_H_
#define MORVILVULFIX_SCAN_WATCH_SOURCES_INOTIFYSOURCE_H_

#include <memory>

#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// A new inotify source, or why there is none. With `bContent`, a file's every write and
// truncation is told too (kChanged), closed or not: what makes a file empty or not. With
// `bReadAhead`, a thread of the source's own takes the events off the kernel's queue as they
// come (an EventPump), so that the queue does not overflow while the watch walks; without, they
// wait there until Read().
SourceStart MakeInotifySource(bool bContent = false, bool bReadAhead = true);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SOURCES_INOTIFYSOURCE_H_
