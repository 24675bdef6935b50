// The directory walk of vulfix-scan.
#ifndef MORVILVULFIX_SCAN_WALK_WALKER_H_
#define MORVILVULFIX_SCAN_WALK_WALKER_H_

#include <sys/stat.h>

#include <memory>
#include <string>

#include "Status.h"
#include "walk/EntryKind.h"
#include "walk/Glob.h"

namespace vulfix_scan {

class IThreadVisitor;

class IWalkVisitor {
 public:
  // An entry the walk selected, named by the root text joined with the entries' names by '/';
  // `nType` is its dirent type (DT_REG, DT_DIR, ..., a followed link's target's with -L).
  // Returns false to end the whole walk.
  virtual bool OnEntry(const std::string& strPath, unsigned char nType) = 0;
  // An entry that could not be read, or a link that could not be followed; the walk goes on.
  // `why` says why, with the errno value behind it (none for a file system loop).
  virtual void OnError(const std::string& strPath, const Status& why) = 0;
  // A directory the walk entered, open on `nFd` (valid during the call only) at `nDepth` below
  // the root, before any of its entries is read: what is made in it after this call returns, the
  // walk may miss. Called from the walk's threads at once when it has several. Returns false to
  // end the whole walk, as OnEntry() does, before the directory is read.
  virtual bool OnDirectory(const std::string& strPath, int nFd, long long nDepth) {
    (void)strPath, (void)nFd, (void)nDepth;
    return true;
  }
  // In a walk on several threads: the visitor each thread calls instead of this one, made on that
  // thread as it starts and destroyed there once it has nothing more to walk, so that what a
  // thread keeps between its visits (a batch, a counter) is its own. Null, as by default: every
  // thread calls this visitor.
  virtual std::unique_ptr<IThreadVisitor> NewThread();

 protected:
  ~IWalkVisitor() = default;
};

// What one thread of a walk visits through (IWalkVisitor::NewThread()).
class IThreadVisitor : public IWalkVisitor {
 public:
  virtual ~IThreadVisitor() = default;
};

inline std::unique_ptr<IThreadVisitor> IWalkVisitor::NewThread() {
  return nullptr;
}

struct WalkOptions {
  bool bFollow = false;         // follow symbolic links below the root (loops are detected)
  bool bOneFileSystem = false;  // do not enter directories on another device than the root's
  long long nMaxDepth = -1;     // select and enter entries at most this deep (1: the root's own)
  unsigned nTypes = 0;          // TypeBit set (Options.h); 0: every entry that is not a directory
  const CExcludes* pExcludes = nullptr;
  // Walk on this many threads (see Walk()); 1: in the calling thread, in listing order.
  unsigned nThreads = 1;
};

// Walks the directory `strRoot` depth first, in the order the directories list their entries
// (a link given as the root is followed). Each directory is read whole and closed again, and
// only the few deepest directories of the current branch keep a descriptor, so any depth is
// walked within a small, fixed number of them; a directory whose descriptor was given up is
// opened again from the walk's first directory, one name at a time and checked to be the same
// one, when its next subdirectory is entered. Entry types come from the directory listing where
// the file system reports them. Returns false when the visitor ended the walk.
//
// Below the root every directory is opened relative to its parent's descriptor, never through a
// symbolic link unless options.bFollow: whatever is renamed or replaced while the walk runs, it
// enters and reports nothing outside the root.
//
// With options.nThreads > 1 the walk runs on that many threads of its own, which hand
// subdirectories to each other, as open descriptors, while one of them is idle; the visitor is
// then called from all of them at once, in no fixed order, and must be safe for that. It returns
// when every thread is done, or soon after the visitor ended the walk on one of them.
bool Walk(const std::string& strRoot, const WalkOptions& options, IWalkVisitor& visitor);

// Visits the one entry at `strPath` below the root `strRoot` (`strPath` is `strRoot`, a '/' unless
// it ends in one, and the entry's path from the root) as Walk(strRoot) would when it reached it:
// selected or left out by the same options, and with `bEnter` a directory there is walked as the
// walk would walk it; without, it is only selected or not, as at the depth limit. The way down is
// taken from the root one name at a time as the walk takes it, and an entry that is no longer
// there, or no longer reached that way, is passed over without a word. Runs on the calling
// thread whatever options.nThreads says. Returns false when the visitor ended the walk.
bool WalkEntry(const std::string& strRoot, const std::string& strPath, bool bEnter,
               const WalkOptions& options, IWalkVisitor& visitor);

// The most directory descriptors one thread of a walk holds at once (its first directory's and
// those of the deepest directories of its branch).
inline constexpr unsigned kMaxWalkDescriptors = 16;

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WALK_WALKER_H_
