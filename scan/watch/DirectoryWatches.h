// The directories the watch has its event source watch, and what each watch stands for (the
// watch set); the refusals, the limit of watches among them.
#ifndef MORVILVULFIX_SCAN_WATCH_DIRECTORYWATCHES_H_
#define MORVILVULFIX_SCAN_WATCH_DIRECTORYWATCHES_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Status.h"
#include "ThreadSafety.h"
#include "watch/WatchSet.h"
#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// Add() and Failed() are safe from the walk's threads at once; the rest is the loop's thread's.
class CDirectoryWatches {
 public:
  // How a refused watch is said, in words ready to be said as they stand ("PATH: cannot watch:
  // WHY"). Called from any of the walk's threads, at once: it must be safe for that.
  using Say = std::function<void(const std::string& strMessage)>;

  explicit CDirectoryWatches(Say say) : m_say(std::move(say)) {}

  void SetSource(std::unique_ptr<IEventSource> pSource) { m_pSource = std::move(pSource); }
  IEventSource& Source() { return *m_pSource; }
  const IEventSource& Source() const { return *m_pSource; }

  // Watches the directory a walk entered, open on `nFd`, at `strPath` below the root `nRoot`
  // (`bRoot`: the root itself). A refusal is told by Failed(). The source is asked outside the
  // lock: the kernel serialises its watches under a lock of its own, and holding ours across that
  // call as well made the walk's threads queue on it (a parallel first walk took 1.6 times as
  // long as a walk on one thread). No event is handled while a walk runs, so no kDropped can
  // come between the watch and its record.
  void Add(const std::string& strPath, int nFd, std::size_t nRoot, bool bRoot);
  // Watches the root `nRoot` at `strRoot` without a walk.
  void WatchRoot(const std::string& strRoot, std::size_t nRoot);
  // The watch recorded at `strPath`, or -1.
  int WatchAt(const std::string& strPath);
  // Stops watching the directory `strPath` and everything below it.
  void Unwatch(const std::string& strPath);
  // The directory of `nWatch` under each of its names; with `bForget`, the watch is forgotten
  // (it is no more).
  std::vector<CWatchSet::Directory> Find(int nWatch, bool bForget = false);
  std::size_t Size();

  // A watch of `strPath` refused for `why`; `bDocument`: the rule document's, which inotify
  // keeps whatever the source of the tree's events. Said at once, through the Say given; the
  // limit of watches once.
  void Failed(const std::string& strPath, const Status& why, bool bDocument = false);
  // Whether a watch was refused.
  bool HadError() const { return m_bError.load(); }
  // The watches refused for the limit (ENOSPC).
  std::size_t RefusedByLimit() const { return m_nRefusedByLimit.load(); }

 private:
  // Whether the directory of `nWatch`, open on `nFd` and reached now at `strPath`, is still
  // reached under another of its names (two roots that are one directory, a bind mount): those
  // names are kept beside the new one. Otherwise it moved, and they are stale. Rare: most
  // directories are walked under one name.
  bool StillReachedElsewhere(int nWatch, const std::string& strPath, int nFd)
      VULFIX_REQUIRES(m_mutex);

  const Say m_say;
  std::unique_ptr<IEventSource> m_pSource;
  // Add() takes it on the walk's threads to record a watch made; the loop's thread takes it too,
  // uncontended.
  CMutex m_mutex;
  CWatchSet m_watches VULFIX_GUARDED_BY(m_mutex);
  CMutex m_failedMutex;
  bool m_bLimitReported VULFIX_GUARDED_BY(m_failedMutex) = false;
  std::atomic<bool> m_bError{false};
  std::atomic<std::size_t> m_nRefusedByLimit{0};
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_DIRECTORYWATCHES_H_
