// What the watch's walks could not read, and why: a directory the process may not list (no fault
// of the watch, which goes on without it, and walks it once its mode lets it), or an entry passed
// over for want of descriptors or memory (a fault: the watch no longer sees all it should).
#ifndef MORVILVULFIX_SCAN_WATCH_UNREADABLE_H_
#define MORVILVULFIX_SCAN_WATCH_UNREADABLE_H_

#include <atomic>
#include <cstddef>
#include <set>
#include <string>

#include "Status.h"
#include "ThreadSafety.h"

namespace vulfix_scan {

// Any thread: the walks' threads tell it what they could not read, the loop asks it about a
// directory whose mode changed.
class CUnreadable {
 public:
  // An entry a walk could not read (a directory the process may not list, say): said once for
  // its path, however often it is walked; a directory denied is remembered (ModeChanged()).
  void Warn(const std::string& strPath, const Status& why);
  // An entry a walk could not read for want of descriptors or memory (`nErrno`): counted, and
  // said once at the end with the count (the watch's own limits, not the tree's).
  void Starved(const std::string& strPath, int nErrno);

  // What a walk by this process sees now of the directory at `strPath`, whose mode changed: as
  // before, or readable now where it was denied (it is to be walked: said again should it be
  // denied again), or denied now (what was found in it is to be withdrawn, and it is said so).
  enum class Seen { kAsItWas, kReadableNow, kDeniedNow };
  Seen ModeChanged(const std::string& strPath);

  // How many entries were passed over for want of descriptors or memory, and the errno of the
  // first: not a Status, since it is an atomic the walks' threads set at once.
  std::size_t Starved() const { return m_nStarved.load(); }
  int StarvedErrno() const { return m_nStarvedErrno.load(); }

 private:
  CMutex m_mutex;
  std::set<std::string> m_warned VULFIX_GUARDED_BY(m_mutex);  // the paths Warn() has named
  // Of them, the directories a walk could not read for want of permission.
  std::set<std::string> m_denied VULFIX_GUARDED_BY(m_mutex);
  std::atomic<std::size_t> m_nStarved{0};
  std::atomic<int> m_nStarvedErrno{0};
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_UNREADABLE_H_
