// The watch's loop: waits on the descriptors registered, each with its handler, and wakes for the
// earliest of its timers; nothing else. Of the descriptors that woke, the handlers are called by
// priority, and each is given a budget of calls a turn, so that one that always has more to do
// (an event source that sees a whole file system) comes first without starving the others.
#ifndef MORVILVULFIX_SCAN_WATCH_EVENTLOOP_H_
#define MORVILVULFIX_SCAN_WATCH_EVENTLOOP_H_

#include <poll.h>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "Status.h"
#include "watch/LoopThread.h"
#include "watch/WatchEnv.h"

namespace vulfix_scan {

// One thread (the watch's) adds to it and runs it; what it calls it calls on that thread, which a
// handler that touches the loop's state says (g_loopThread.AssertHeld()).
class CEventLoop {
 public:
  using Clock = IWatchEnv::Clock;
  // Returns false when the loop is to end.
  using Step = std::function<bool()>;

  // How a handler's call ended.
  enum class Handled {
    kDone,  // nothing more waits on its descriptor now
    kMore,  // more may wait: it is called again this turn, while its budget lasts
    kEnd,   // the loop is to end
  };
  using Handler = std::function<Handled()>;
  // kDone, or with `bGoOn` false kEnd: for a handler that only says whether to go on.
  static Handled GoOnIf(bool bGoOn) { return bGoOn ? Handled::kDone : Handled::kEnd; }

  // Of the handlers of one wake, those of a higher priority are called first; those of one
  // priority in the order they were added.
  enum class Priority { kFirst, kNormal };
  struct Turn {
    Priority ePriority = Priority::kNormal;
    // The most calls of the handler in one turn (at least 1): one that says kMore that often is
    // called again in the next turn, once the others that woke and the steps after the wake have
    // had theirs.
    unsigned nBudget = 1;
  };

  explicit CEventLoop(IWatchEnv& env) : m_env(env) {}

  // Waits for `nEvents` on the descriptor `fd()` returns (read again before each wait; -1: none
  // now), and calls `handler` when any of `nWakes` comes, as `turn` says (without: of the normal
  // priority, once a turn).
  void Add(std::function<int()> fd, short nEvents, short nWakes, Handler handler, Turn turn);
  void Add(std::function<int()> fd, short nEvents, short nWakes, Handler handler) {
    Add(std::move(fd), nEvents, nWakes, std::move(handler), Turn());
  }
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
    Handler handler;
    Turn turn;
  };

  // How long to wait: until the earliest timer, or -1.
  int Timeout();
  // Calls the handler of `watched` for one turn; false when it ends the loop.
  static bool Handle(Watched& watched);

  IWatchEnv& m_env;
  std::vector<Watched> m_vecWatched;  // by priority, then in the order added
  std::vector<std::function<Clock::time_point()>> m_vecTimers;
  std::vector<Step> m_vecBefore;
  std::vector<Step> m_vecAfter;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_EVENTLOOP_H_
