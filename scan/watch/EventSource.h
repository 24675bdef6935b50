// Where the watch learns what happens in the tree: changes of the entries of the directories it
// watches. inotify is one source (InotifySource.h); another can stand behind the same interface.
#ifndef MORVILVULFIX_SCAN_WATCH_EVENTSOURCE_H_
#define MORVILVULFIX_SCAN_WATCH_EVENTSOURCE_H_

#include <functional>
#include <string>

namespace vulfix_scan {

struct FileEvent {
  enum class Kind {
    kMade,       // an entry made (a file, a link, a hard link, a directory)
    kWritten,    // a file closed after writing
    kMovedTo,    // an entry renamed into the directory
    kMovedFrom,  // an entry renamed out of it
    kRemoved,    // an entry removed
    kChanged,    // an entry's mode or owner changed
    kGone,       // the watched directory itself removed or renamed
    kDropped,    // the watch is no more (its directory is gone, or it was removed)
    kOverflow,   // events were lost: what is watched must be walked again
  };
  Kind eKind;
  int nWatch;           // the watch whose directory it is about; -1 with kOverflow
  std::string strName;  // the entry's name in it; empty with kGone, kDropped, kOverflow
  bool bDirectory;      // the entry is a directory
};

// Not thread-safe unless a call says so.
class IEventSource {
 public:
  virtual ~IEventSource() = default;

  // A descriptor that polls readable while events wait.
  virtual int Fd() const = 0;

  // Watches the directory open on `nFd` (`strPath` names it, for when the descriptor cannot be
  // used). Returns the watch, the same one for a directory already watched, or -1 with errno
  // set (ENOSPC: the limit of watches). Safe to call from several threads at once.
  virtual int Watch(int nFd, const std::string& strPath) = 0;
  // The watch of the directory at `strPath` now, or -1 if it is not watched or not there.
  virtual int WatchOf(const std::string& strPath) = 0;
  // Stops the watch `nWatch`; its kDropped event may follow.
  virtual void Unwatch(int nWatch) = 0;

  // Reads the events waiting now, up to one buffer of them, and calls `each` with every one.
  virtual void Read(const std::function<void(const FileEvent&)>& each) = 0;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_EVENTSOURCE_H_
