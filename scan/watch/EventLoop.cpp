/*
 * Runs handlers and timers on one poll() loop. Each pass calls the steps before the wait, reads
 * descriptors and timers afresh, sleeps, then calls the handlers that woke and the steps after.
 * Run() sizes its poll array once and pairs it with the watched list by index, so Add() belongs
 * before Run().
 */
#include "watch/EventLoop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace vulfix_scan {

CThreadRole g_loopThread;

void CEventLoop::Add(std::function<int()> fd, short nEvents, short nWakes, Handler handler,
                     Turn turn) {
  // With a budget of 0, Handle() would never call the handler, and its unread descriptor would
  // wake poll() again at once.
  turn.nBudget = std::max(turn.nBudget, 1u);
  // After every one of its priority or a higher one: the order of a wake is the order here.
  const auto itAfter = std::upper_bound(m_vecWatched.begin(), m_vecWatched.end(), turn.ePriority,
                                        [](Priority ePriority, const Watched& watched) {
                                          return ePriority < watched.turn.ePriority;
                                        });
  m_vecWatched.insert(itAfter, {std::move(fd), nEvents, nWakes, std::move(handler), turn});
}

void CEventLoop::AddTimer(std::function<Clock::time_point()> next) {
  m_vecTimers.push_back(std::move(next));
}

int CEventLoop::Timeout() {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& timer : m_vecTimers) {
    next = std::min(next, timer());
  }
  if (next == Clock::time_point::max()) {
    return -1;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - m_env.Now());
  // The cast drops fractions, so 1 is added to avoid waking early: 2.7 ms left waits 3, a time
  // already past waits 1.
  return static_cast<int>(std::max<long long>(0, left.count()) + 1);
}

bool CEventLoop::Handle(Watched& watched) {
  for (unsigned nCall = 0; nCall < watched.turn.nBudget; ++nCall) {
    switch (watched.handler()) {
      case Handled::kDone:
        return true;
      case Handled::kMore:
        break;
      case Handled::kEnd:
        return false;
    }
  }
  return true;  // more may wait: its descriptor polls readable again at once
}

Status CEventLoop::Run() {
  std::vector<pollfd> vecFds(m_vecWatched.size());
  for (;;) {
    for (const Step& step : m_vecBefore) {
      if (!step()) {
        return {};
      }
    }
    for (std::size_t n = 0; n < m_vecWatched.size(); ++n) {
      vecFds[n] = {m_vecWatched[n].fd(), m_vecWatched[n].nEvents, 0};
    }
    // EINTR is no failure: revents were zeroed above, so no handler runs, but the steps after the
    // wake still do.
    if (poll(vecFds.data(), vecFds.size(), Timeout()) < 0 && errno != EINTR) {
      return Status::FromErrno(errno);
    }
    for (std::size_t n = 0; n < m_vecWatched.size(); ++n) {
      if ((vecFds[n].revents & m_vecWatched[n].nWakes) != 0 && !Handle(m_vecWatched[n])) {
        return {};
      }
    }
    for (const Step& step : m_vecAfter) {
      if (!step()) {
        return {};
      }
    }
  }
}

}  // namespace vulfix_scan
