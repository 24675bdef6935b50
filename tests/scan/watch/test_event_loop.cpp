// The watch's loop on its own, over pipes and a clock of the test's own: what wakes is handled by
// priority, then in the order it was added, each handler within its budget; the earliest timer
// bounds the wait, and any step may end it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "watch/EventLoop.h"
#include "watch/WatchEnv.h"

namespace {

using vulfix_scan::CEventLoop;
using Clock = vulfix_scan::IWatchEnv::Clock;
using Handled = CEventLoop::Handled;
using Priority = CEventLoop::Priority;

// A clock that stands still, and no source.
class CStillEnv final : public vulfix_scan::IWatchEnv {
 public:
  Clock::time_point Now() override { return m_now; }
  vulfix_scan::SourceChoice OpenSource(const vulfix_scan::SourceRequest&) override { return {}; }

 private:
  Clock::time_point m_now = Clock::now();
};

// A pipe whose read end polls readable once something is written to it.
class CPipe {
 public:
  CPipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    m_nRead = fds[0];
    m_nWrite = fds[1];
  }
  ~CPipe() {
    close(m_nRead);
    close(m_nWrite);
  }
  CPipe(const CPipe&) = delete;
  CPipe& operator=(const CPipe&) = delete;

  int ReadEnd() const { return m_nRead; }
  void Write() const { ASSERT_EQ(write(m_nWrite, "x", 1), 1); }
  void Drain() const {
    char buffer[64];
    while (read(m_nRead, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  int m_nRead = -1;
  int m_nWrite = -1;
};

// Of the descriptors that woke, each handler is called in the order added, then the steps after
// a wake; the one that did not wake is not called, nor one whose descriptor is -1 now.
TEST(EventLoopTest, WhatWokeIsHandledInTheOrderAdded) {
  CStillEnv env;
  CEventLoop loop(env);
  CPipe first;
  CPipe second;
  CPipe quiet;
  std::vector<std::string> vecCalls;
  int nRounds = 0;
  loop.BeforeWait([&] { return nRounds++ < 1; });
  loop.Add([&] { return second.ReadEnd(); }, POLLIN, POLLIN,
           [&] {
             vecCalls.push_back("second");
             second.Drain();
             return Handled::kDone;
           });
  loop.Add([&] { return quiet.ReadEnd(); }, POLLIN, POLLIN,
           [&] {
             vecCalls.push_back("quiet");
             return Handled::kDone;
           });
  loop.Add([] { return -1; }, POLLIN, POLLIN,
           [&] {
             vecCalls.push_back("none");
             return Handled::kDone;
           });
  loop.Add([&] { return first.ReadEnd(); }, POLLIN, POLLIN,
           [&] {
             vecCalls.push_back("first");
             first.Drain();
             return Handled::kDone;
           });
  loop.AfterWake([&] {
    vecCalls.push_back("after");
    return true;
  });
  first.Write();
  second.Write();
  EXPECT_TRUE(loop.Run().Ok());
  EXPECT_EQ(vecCalls, (std::vector<std::string>{"second", "first", "after"}));
  EXPECT_EQ(nRounds, 2);
}

// A handler that says kEnd ends the loop at once: the handlers after it and the steps after
// the wake are not called.
TEST(EventLoopTest, AHandlerEndsTheLoop) {
  CStillEnv env;
  CEventLoop loop(env);
  CPipe ending;
  CPipe other;
  std::vector<std::string> vecCalls;
  loop.Add([&] { return ending.ReadEnd(); }, POLLIN, POLLIN,
           [&] {
             vecCalls.push_back("ending");
             return Handled::kEnd;
           });
  loop.Add([&] { return other.ReadEnd(); }, POLLIN, POLLIN,
           [&] {
             vecCalls.push_back("other");
             return Handled::kDone;
           });
  loop.AfterWake([&] {
    vecCalls.push_back("after");
    return true;
  });
  ending.Write();
  other.Write();
  EXPECT_TRUE(loop.Run().Ok());
  EXPECT_EQ(vecCalls, std::vector<std::string>{"ending"});
}

// With nothing to read, a timer that is due wakes the loop: the steps after a wake run, and may
// end it; a timer at the end of time waits for nothing.
TEST(EventLoopTest, ADueTimerWakesTheLoop) {
  CStillEnv env;
  CEventLoop loop(env);
  CPipe quiet;
  int nWakes = 0;
  loop.Add([&] { return quiet.ReadEnd(); }, POLLIN, POLLIN, [] { return Handled::kDone; });
  loop.AddTimer([] { return Clock::time_point::max(); });
  loop.AddTimer([&] { return env.Now(); });
  loop.AfterWake([&] { return ++nWakes < 3; });
  EXPECT_TRUE(loop.Run().Ok());
  EXPECT_EQ(nWakes, 3);
}

// A step before the wait that says to end ends the loop before it waits.
TEST(EventLoopTest, AStepBeforeTheWaitEndsIt) {
  CStillEnv env;
  CEventLoop loop(env);
  bool bHandled = false;
  CPipe ready;
  ready.Write();
  loop.BeforeWait([] { return false; });
  loop.Add([&] { return ready.ReadEnd(); }, POLLIN, POLLIN,
           [&] {
             bHandled = true;
             return Handled::kDone;
           });
  EXPECT_TRUE(loop.Run().Ok());
  EXPECT_FALSE(bHandled);
}

// Of what woke, the handlers of the first priority come before the others, whenever they were
// added; within a priority, the order added holds.
TEST(EventLoopTest, WhatWokeIsHandledByPriorityFirst) {
  CStillEnv env;
  CEventLoop loop(env);
  CPipe normal;
  CPipe urgent;
  CPipe laterUrgent;
  std::vector<std::string> vecCalls;
  int nRounds = 0;
  loop.BeforeWait([&] { return nRounds++ < 1; });
  const auto handler = [&](const char* pszName, const CPipe& pipe) {
    return [&vecCalls, &pipe, pszName] {
      vecCalls.push_back(pszName);
      pipe.Drain();
      return Handled::kDone;
    };
  };
  loop.Add([&] { return normal.ReadEnd(); }, POLLIN, POLLIN, handler("normal", normal));
  loop.Add([&] { return urgent.ReadEnd(); }, POLLIN, POLLIN, handler("urgent", urgent),
           {Priority::kFirst, 1});
  loop.Add([&] { return laterUrgent.ReadEnd(); }, POLLIN, POLLIN,
           handler("later urgent", laterUrgent), {Priority::kFirst, 1});
  normal.Write();
  urgent.Write();
  laterUrgent.Write();
  EXPECT_TRUE(loop.Run().Ok());
  EXPECT_EQ(vecCalls, (std::vector<std::string>{"urgent", "later urgent", "normal"}));
}

// A handler with more to do is called again in the same turn up to its budget, then the others
// that woke and the steps after the wake have their turn before it is called again; one that is
// done is not called again in that turn. A budget of 0 is taken as 1.
TEST(EventLoopTest, AHandlerWithMoreToDoIsCalledWithinItsBudget) {
  CStillEnv env;
  CEventLoop loop(env);
  CPipe busy;
  CPipe other;
  CPipe none;
  std::vector<std::string> vecCalls;
  int nBusyLeft = 5;  // calls it has work for
  busy.Write();
  other.Write();
  none.Write();
  loop.Add([&] { return busy.ReadEnd(); }, POLLIN, POLLIN,
           [&] {
             vecCalls.push_back("busy");
             if (--nBusyLeft > 0) {
               return Handled::kMore;
             }
             busy.Drain();
             return Handled::kDone;
           },
           {Priority::kFirst, 3});
  loop.Add([&] { return other.ReadEnd(); }, POLLIN, POLLIN,
           [&] {
             vecCalls.push_back("other");
             other.Drain();
             return Handled::kDone;
           });
  loop.Add([&] { return none.ReadEnd(); }, POLLIN, POLLIN,
           [&] {
             vecCalls.push_back("no budget");
             return Handled::kMore;  // never drained: once a turn all the same
           },
           {Priority::kNormal, 0});
  int nWakes = 0;
  loop.AfterWake([&] {
    vecCalls.push_back("after");
    return ++nWakes < 2;
  });
  EXPECT_TRUE(loop.Run().Ok());
  EXPECT_EQ(vecCalls, (std::vector<std::string>{"busy", "busy", "busy", "other", "no budget",
                                                "after", "busy", "busy", "no budget", "after"}));
}

}  // namespace
