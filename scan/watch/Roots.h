// The directories the watch was given, its roots: each as walked, the directory it led to at the
// start, whether it is gone, and the watch of the way to each (a link on it swapped, a folder on
// it renamed).
#ifndef MORVILVULFIX_SCAN_WATCH_ROOTS_H_
#define MORVILVULFIX_SCAN_WATCH_ROOTS_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Status.h"
#include "ThreadSafety.h"
#include "cli/Options.h"
#include "watch/FileLook.h"
#include "watch/LoopThread.h"
#include "watch/WayWatch.h"

namespace vulfix_scan {

// The loop's thread only (what it guards by g_loopThread), but for Paths(), Ways(), Number() and
// Walked(), which a walk's threads call too: once the first walk has numbered every root, none of
// them changes what it reads.
class CRoots {
 public:
  // Each PATH as walked, and the directory it led to at the start: the root itself, or the
  // directory a file given as a root is in, through which the file is watched.
  struct Way {
    std::string strRoot;
    std::string strCanonical;  // as the mount table names it
    dev_t nDevice = 0;
    ino_t nInode = 0;
    bool bFile = false;        // a file given as a root (anything but a directory)
    std::string strDirectory;  // the directory watched: strRoot, or the one the file is in
    std::string strName;       // a file root's name in it
  };

  // Takes the options' PATHs (made absolute by -a). A root that is not there at the start is an
  // error at once: a service must not run on watching nothing. A file given as a root is watched
  // through the directory it is in (its entry there, whatever is renamed over it, removed or made
  // again): that directory must be there. The failure is said as it stands ("PATH: a root to
  // watch, not there (No such file or directory): WHAT TO DO"), its errno the system's.
  Status Open(const Options& options);

  // Every PATH as walked.
  std::vector<std::string> Paths() const;
  // The same, for looking at what their matches are (CFileLook).
  std::vector<CFileLook::Root> Looks() const;
  const std::vector<Way>& Ways() const { return m_vecWays; }

  // The number of the root given on the command line as `strRoot`, which is recorded the first
  // time a walk of it starts.
  std::size_t Number(const std::string& strRoot);
  // The root `nRoot` as walked.
  const std::string& Walked(std::size_t nRoot) const { return m_vecWalked[nRoot]; }
  // The way of the root `nRoot` (numbered), or null.
  const Way* WayOf(std::size_t nRoot) const;
  // Once the first walk has numbered them: every root is there.
  void Counted() VULFIX_REQUIRES(g_loopThread) { m_nLeft = m_vecWalked.size(); }

  // Whether the root `nRoot` is gone (removed, moved away).
  bool IsGone(std::size_t nRoot) const VULFIX_REQUIRES(g_loopThread) {
    return nRoot < m_vecGone.size() && m_vecGone[nRoot];
  }
  // Marks the root `nRoot` gone; returns false when it was already.
  bool MarkGone(std::size_t nRoot) VULFIX_REQUIRES(g_loopThread);
  // One root counted is no longer there; returns true when that was the last.
  bool Leave() VULFIX_REQUIRES(g_loopThread);
  // Whether a root was counted and none is left.
  bool NoneLeft() const VULFIX_REQUIRES(g_loopThread) { return m_bNoneLeft; }

  // Watches the way to every root afresh; `failed` is told of a folder that cannot be watched.
  void WatchWays(const std::function<void(const std::string&, const Status&)>& failed)
      VULFIX_REQUIRES(g_loopThread);
  int WaysFd() const VULFIX_REQUIRES(g_loopThread) { return m_ways.Fd(); }
  // Reads what waits on the ways; whether any of it may change where a root leads.
  bool ReadWaysChanged() VULFIX_REQUIRES(g_loopThread) { return m_ways.ReadChanged(); }

 private:
  std::vector<Way> m_vecWays;
  std::vector<std::string> m_vecWalked;  // the directories given, as walked
  // By root: MarkGone() has been told.
  std::vector<bool> m_vecGone VULFIX_GUARDED_BY(g_loopThread);
  std::size_t m_nLeft VULFIX_GUARDED_BY(g_loopThread) = 0;  // of them, not removed or moved away
  bool m_bNoneLeft VULFIX_GUARDED_BY(g_loopThread) = false;
  CWayWatch m_ways VULFIX_GUARDED_BY(g_loopThread);
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_ROOTS_H_
