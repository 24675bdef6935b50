// The watch's loop: waits on the descriptors registered, each with its handler, and wakes for the
// earliest of its timers; nothing else.
#ifndef MORVILVULFIX_SCAN_WATCH_EVENTLOOP_H_
#define MORVILVULFIX_SCAN_WATCH_EVENTLOOP_H_

#include <poll.h>

#include <functional>
#include <vector>

#include "Status.h"
#include "watch/WatchEnv.h"

namespace vulfix_scan {

class CEventLoop {
 public:
  using Clock = IWatchEnv::Clock;
  // Returns false when the loop is to end.
  using Step = std::function<bool()>;

  explicit CEventLoop(IWatchEnv& env) : m_env(env) {}

  // Waits for `nEvents` on the descriptor `fd()` returns (read again before each wait; -1: none
  // now), and calls `handler` when any of `nWakes` comes. The handlers of one wake are called in
  // the order they were added.
  void Add(std::function<int()> fd, short nEvents, short nWakes, Step handler);
  // A time to wake at, read again before each wait (Clock::time_point::max(): none).
  void AddTimer(std::function<Clock::time_point()> next);
  // Called before each wait, and after the handlers of each wake, in the order added.
  void BeforeWait(Step step) { m_vecBefore.push_back(std::move(step)); }
  void AfterWake(Step step) { m_vecAfter.push_back(std::move(step)); }

  // Runs until a step or a handler ends it, or the wait fails (then why).
  Status Run();

 private:
  struct Watched {
    std::function<int()> fd;
    short nEvents;
    short nWakes;
    Step handler;
  };

  // How long to wait: until the earliest timer, or -1.
  int Timeout();

  IWatchEnv& m_env;
  std::vector<Watched> m_vecWatched;
  std::vector<std::function<Clock::time_point()>> m_vecTimers;
  std::vector<Step> m_vecBefore;
  std::vector<Step> m_vecAfter;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_EVENTLOOP_H_
