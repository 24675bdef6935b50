// The watch's event source on Linux's fanotify: one mark for each file system under the roots
// reports every entry made, moved or removed there and every file closed after writing, with the
// file handle of its directory and the entry's name (FAN_REPORT_DFID_NAME, Linux 5.9 and later).
// The directory's path is found from its handle when the event is read, and events outside the
// directories watched are dropped there; the kernel is then told to drop the further events of
// that directory itself (an evictable ignore mark, Linux 6.0 and later), until a walk enters it,
// so that work elsewhere on the file system costs next to nothing. It needs CAP_SYS_ADMIN, and
// CAP_DAC_READ_SEARCH to open handles.
#ifndef MORVILVULFIX_SCAN_WATCH_SOURCES_FANOTIFYSOURCE_H_
#define MORVILVULFIX_SCAN_WATCH_SOURCES_FANOTIFYSOURCE_H_

#include <memory>
#include <string>
#include <vector>

#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// A source marking the file system of each directory in `vecRoots` and, unless
// `bOneFileSystem`, of each one mounted below them. Refused when the kernel cannot report
// directories' handles and names, when the process may not mark a file system or open a handle,
// or when a root's file system cannot give handles.
// With `bWriters`, the events of files written or renamed into place tell who did it (Writer),
// by a pidfd where the kernel gives one (FAN_REPORT_PIDFD, Linux 5.15), so that a pid used
// again by then is not taken for the writer. With `bContent`, a file's every write and truncation
// is told too (kChanged), closed or not: what makes a file empty or not. With `bReadAhead`, a
// thread of the source's own takes the events off the kernel's queue as they come, so that the
// queue does not overflow while the watch is busy; without, they wait there until Read().
SourceStart MakeFanotifySource(const std::vector<std::string>& vecRoots, bool bOneFileSystem,
                               bool bWriters = false, bool bContent = false,
                               bool bReadAhead = true);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SOURCES_FANOTIFYSOURCE_H_
