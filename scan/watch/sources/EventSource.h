// Where the watch learns what happens in the tree: changes of the entries of the directories it
// watches. inotify watches each directory (InotifySource.h); fanotify sees whole file systems, so
// that one watch of a root covers its tree (FanotifySource.h).
#ifndef MORVILVULFIX_SCAN_WATCH_SOURCES_EVENTSOURCE_H_
#define MORVILVULFIX_SCAN_WATCH_SOURCES_EVENTSOURCE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Status.h"

namespace vulfix_scan {

// The process that wrote a file or renamed it into place, as a source that knows it tells it
// (fanotify does; inotify cannot). What is read of it comes from its own /proc directory, held
// open while it is read, so that none of it is another process's that took its pid since.
struct Writer {
  // What the kernel keeps as unset for a login uid or a session: a process no login led to.
  static constexpr unsigned long long kUnset = 4294967295ull;

  int nPid = 0;         // 0: not told
  bool bKnown = false;  // what follows was read while the process was still the writer
  unsigned nUid = 0;    // its effective user and group, as its writes are made
  unsigned nGid = 0;
  // The user it logged in as (/proc/PID/loginuid, which no change of user alters) and the
  // login's session: kUnset when it came of no login (a daemon started at boot), or when the
  // kernel keeps neither (no audit).
  unsigned long long nLoginUid = kUnset;
  unsigned long long nSession = kUnset;
  std::string strExe;
  // Why it is not known: "ended" (it had ended when it was asked: its pid may be another's), or
  // "hidden" (still running, but /proc would not show it to this process).
  const char* pszUnknown = nullptr;
};

struct FileEvent {
  enum class Kind {
    kMade,        // an entry made (a file, a link, a hard link, a directory)
    kWritten,     // a file closed after writing
    kMovedTo,     // an entry renamed into the directory
    kMovedFrom,   // an entry renamed out of it
    kRemoved,     // an entry removed
    kChanged,     // an entry's mode or owner changed
    kGone,        // the watched directory itself removed or renamed
    kDropped,     // the watch is no more (its directory is gone, or it was removed)
    kOverflow,    // events were lost: what is watched must be walked again
    kUnresolved,  // the directory of an event could not be found: walk again, as with kOverflow
  };
  Kind eKind;
  int nWatch;  // the watch whose directory it is about; -1 with kOverflow and kUnresolved
  // The entry's name in it, or with a source that watches trees its path below it ("a/b/name");
  // empty with kGone and kDropped. With kUnresolved, why it could not be found.
  std::string strName;
  bool bDirectory;  // the entry is a directory
  Writer writer;    // with kWritten and kMovedTo, from a source that tells it
};

// The path of `strName` below the directory `strDirectory`: an event's name joined to its
// directory's path, with one '/' between them; the directory itself when the name is empty.
inline std::string JoinPath(const std::string& strDirectory, const std::string& strName) {
  if (strName.empty()) {
    return strDirectory;
  }
  return !strDirectory.empty() && strDirectory.back() == '/' ? strDirectory + strName
                                                             : strDirectory + "/" + strName;
}

// The kernel's limit that a watch refused with ENOSPC has met: what it counts, and the settings
// (sysctl) that set it for every user of the system and within the user namespace; the lower of
// the two is the one met.
struct WatchLimit {
  const char* pszCounted;      // "inotify watches"
  const char* pszSetting;      // "fs.inotify.max_user_watches"
  const char* pszUserSetting;  // "user.max_inotify_watches"
};
// inotify's, which the ways to the document and to the roots use whatever the tree's source.
inline constexpr WatchLimit kInotifyWatches = {"inotify watches", "fs.inotify.max_user_watches",
                                               "user.max_inotify_watches"};
inline constexpr WatchLimit kFanotifyMarks = {"fanotify marks", "fs.fanotify.max_user_marks",
                                              "user.max_fanotify_marks"};

// Not thread-safe unless a call says so.
class IEventSource {
 public:
  virtual ~IEventSource() = default;

  // What Watch() returns for a directory that a watch of a tree above it covers already.
  static constexpr int kCovered = -2;

  // The source's name for messages: "inotify", "fanotify".
  virtual const char* Name() const = 0;
  // A descriptor that polls readable while events wait.
  virtual int Fd() const = 0;
  // Whether a watch sees the whole tree below its directory (the source watches file systems):
  // then only the roots need one, and, with -L, the directories a link leads to. Otherwise every
  // directory needs its own.
  virtual bool WatchesTrees() const { return false; }
  // The limit its watches count against, which Watch() meets with ENOSPC: the source's own,
  // whether it watches trees or each directory.
  virtual WatchLimit Limit() const = 0;
  // Whether its events of files written or renamed into place tell who made them
  // (FileEvent::writer).
  virtual bool NamesWriters() const { return false; }

  // Watches the directory open on `nFd` (`strPath` names it, for when the descriptor cannot be
  // used); `bRoot` says it is a root given on the command line, which a tree source watches even
  // below another. Sets `nWatch` to the watch, the same one for a directory already watched, or
  // kCovered (see above); a failure carries the kernel's errno (ENOSPC: the limit of watches).
  // Safe to call from several threads at once.
  virtual Status Watch(int nFd, const std::string& strPath, bool bRoot, int& nWatch) = 0;
  // The watch of the directory at `strPath` now, or -1 if it is not watched or not there.
  virtual int WatchOf(const std::string& strPath) = 0;
  // Stops the watch `nWatch`; its kDropped event may follow.
  virtual void Unwatch(int nWatch) = 0;
  // Told of every directory a walk enters, open on `nFd`, before its entries are read: whatever
  // the source left out about it (a tree source may have the kernel drop the events of
  // directories outside those watched) it must report from now on. Safe to call from several
  // threads at once.
  virtual void Entered(int nFd) { (void)nFd; }
  // Told of a file system mounted below a root after the start, its top open on `nFd`, before
  // it is walked: a source that watches file systems watches it. A failure says why it cannot.
  virtual Status Mounted(int nFd) {
    (void)nFd;
    return {};
  }

  // Reads the events waiting now, up to one buffer of them, and calls `each` with every one.
  // Returns whether it read any: more may wait then.
  virtual bool Read(const std::function<void(const FileEvent&)>& each) = 0;
  // What went wrong in the source out of the loop's sight since the last call (its thread that
  // reads ahead stopped, a mark the kernel would not remove), once; ok when nothing did. The
  // source goes on: the loop tells it.
  virtual Status TakeFailure() { return {}; }
};

// A source as it was made.
struct SourceStart {
  std::unique_ptr<IEventSource> pSource;  // null when refused
  Status status;                          // then what refused it, with the kernel's reason
  // File systems mounted below a root that the source cannot watch, by their mount points, and
  // why: what changes there is not seen.
  struct Unwatched {
    std::string strPath;
    Status why;
  };
  std::vector<Unwatched> vecUnwatched;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SOURCES_EVENTSOURCE_H_
