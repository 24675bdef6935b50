// When --watch answers the events on a path: the first write of a burst at once, the rest once
// quiet. The clock is the caller's, so that what is due when can be tested without waiting.
#ifndef MORVILVULFIX_SCAN_WATCH_SETTLER_H_
#define MORVILVULFIX_SCAN_WATCH_SETTLER_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ThreadSafety.h"

namespace vulfix_scan {

// Not thread-safe: one thread (the watch's loop) calls it.
class CSettler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // `settle`: how long a burst lasts after its first write, and how long a path's other events
  // must be quiet before it is answered.
  explicit CSettler(Duration settle) : m_settle(settle) {}

  // A file closed after writing at `now`, or with `bRenamedIn` another entry renamed into place.
  // Returns true when it is to be queried now: the first close of a burst, and every rename in.
  // Closes within the settle time of that one, or within a burst a walk opened (OpenBurst()),
  // belong to it and return false: a close changes what the file holds and nothing else, and
  // whatever makes another entry of the path (made, removed, renamed in or away) comes as an
  // event of its own, which no burst passes over. A rename in ends the burst the path was in,
  // which was for the entry before it, and begins one of its own (for the close of a write still
  // under way on the entry renamed in).
  bool Written(const std::string& strPath, TimePoint now, bool bRenamedIn = false);

  // A burst on `strPath` that began elsewhere (a walk that found the file while it was still
  // being written), lasting `length` from `now`: its closes after writing return false
  // meanwhile, until another entry is renamed into its place.
  void OpenBurst(const std::string& strPath, TimePoint now, Duration length);

  // Any other event on `strPath` under the root `nRoot`: it is due once it has had no such
  // event for the settle time.
  void Changed(const std::string& strPath, std::size_t nRoot, TimePoint now);

  // Takes `strPath` off what waits: true when it was waiting (then its caller answers it).
  bool TakeWaiting(const std::string& strPath);

  // Appends to `vecDue` (path, root) of every path due at `now`, in the order they became due,
  // and forgets them and the bursts that are over.
  void TakeDue(TimePoint now, std::vector<std::pair<std::string, std::size_t>>& vecDue);

  // When the next path may be due; TimePoint::max() when none is waiting.
  TimePoint NextDue() const;

  // Forgets everything waiting, and every burst (a walk of everything follows).
  void Clear();

  std::size_t Waiting() const { return m_waiting.size(); }

 private:
  struct Due {
    TimePoint due;
    std::size_t nRoot;
  };
  Duration m_settle;
  std::unordered_map<std::string, Due> m_waiting;
  // (due, path) in the order they were set: a path's entry counts only if its due time is still
  // the one in m_waiting; settle times are all alike, so the front is always the earliest.
  std::deque<std::pair<TimePoint, std::string>> m_order;
  std::unordered_map<std::string, TimePoint> m_bursts;  // path, when its burst ends
  TimePoint m_sweepAt{};
};

// What the walks of entries made or moved in find (a directory made, one readable again, a root
// among them, whose walk runs on several threads), from the walk's threads, for the loop's thread
// to hand to its settler once the walk is over: the settler is the loop's alone.
class CAppeared {
 public:
  // An entry found at `strPath` below the root `nRoot`, a regular file with `bFile`: any thread.
  void Add(const std::string& strPath, std::size_t nRoot, bool bFile);
  // Hands what was added since to `settler` at `now`: each path to be answered once settled, each
  // file in a burst lasting `grace` (it may still be open for the write that made it). The
  // loop's thread, once the walk is over.
  void SettleInto(CSettler& settler, CSettler::TimePoint now, CSettler::Duration grace);

 private:
  struct Found {
    std::string strPath;
    std::size_t nRoot;
    bool bFile;
  };
  CMutex m_mutex;
  std::vector<Found> m_vecFound VULFIX_GUARDED_BY(m_mutex);
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SETTLER_H_
