/*
 * Two threads may read the source's descriptor: Drain(), which appends each buffer to a deque, and
 * the caller of Take(), which empties the deque first and reads the descriptor itself only when
 * nothing is queued. One mutex covers each read together with the queueing or handing over that
 * follows, so buffers leave in the order they were read. An eventfd tells the caller of queued
 * buffers, of a drop or of a stopped thread, and an epoll descriptor joins it with the source. A
 * second eventfd ends the thread.
 */
#include "watch/sources/EventPump.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "Fatal.h"

namespace vulfix_scan {

Status CEventPump::Make(Settings settings, std::unique_ptr<CEventPump>& pPump) {
  pPump = nullptr;
  const int nReady = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int nStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int nPoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event source{EPOLLIN, {}};
  epoll_event ready{EPOLLIN, {}};
  if (nReady < 0 || nStop < 0 || nPoll < 0 ||
      epoll_ctl(nPoll, EPOLL_CTL_ADD, settings.nFd, &source) != 0 ||
      epoll_ctl(nPoll, EPOLL_CTL_ADD, nReady, &ready) != 0) {
    // Taken before the descriptors are closed, since close() may overwrite errno.
    const Status failure = Status::FromErrno(errno);
    for (const int nClose : {nReady, nStop, nPoll}) {
      if (nClose >= 0) {
        close(nClose);
      }
    }
    return failure;
  }
  // m_readBuffer holds kMaxReadBytes, so a larger setting would let read() write past its end.
  settings.nReadBytes = std::min(settings.nReadBytes, kMaxReadBytes);
  std::unique_ptr<CEventPump> pMade(new CEventPump(std::move(settings), nReady, nStop, nPoll));
  if (pMade->m_settings.bThread) {
    try {
      pMade->m_thread = std::thread([pRaw = pMade.get()] { pRaw->Drain(); });
    } catch (const std::system_error& error) {
      // Returning destroys pMade, whose destructor closes the three descriptors; pPump is still
      // null.
      return Status::FromErrno(error.code().value(), "cannot start the thread that reads ahead");
    }
  }
  pPump = std::move(pMade);
  return {};
}

CEventPump::CEventPump(Settings settings, int nReady, int nStop, int nPoll)
    : m_settings(std::move(settings)), m_nReady(nReady), m_nStop(nStop), m_nPoll(nPoll) {}

// The thread is joined before anything is closed, as it polls m_nStop until it returns. The stop
// count is never read back, so a thread not yet in poll() still sees it.
CEventPump::~CEventPump() {
  const std::uint64_t nOne = 1;
  if (write(m_nStop, &nOne, sizeof nOne) < 0) {
    // an eventfd's counter takes this one write
  }
  if (m_thread.joinable()) {
    m_thread.join();
  }
  {
    CMutexLock lock(m_mutex);
    if (m_settings.release) {
      for (std::vector<char>& vecPending : m_pending) {
        m_settings.release(vecPending.data(), vecPending.size());
      }
    }
  }
  close(m_nPoll);
  close(m_nStop);
  close(m_nReady);
}

CEventPump::Took CEventPump::Take(std::vector<char>& vecBuffer) {
  Took took = Took::kNothing;
  vecBuffer.clear();
  CMutexLock lock(m_mutex);
  if (m_bDropped) {  // what was pending is dropped too: the walk that follows finds it
    m_bDropped = false;
    if (m_settings.release) {
      for (std::vector<char>& vecDropped : m_pending) {
        m_settings.release(vecDropped.data(), vecDropped.size());
      }
    }
    m_pending.clear();
    m_nPendingBytes = 0;
    took = Took::kOverflow;
  } else if (!m_pending.empty()) {
    vecBuffer = std::move(m_pending.front());
    m_pending.pop_front();
    // The size is read from vecBuffer, as the deque's front has already been moved from and
    // popped.
    m_nPendingBytes -= vecBuffer.size();
    took = Took::kBuffer;
  } else if (const ssize_t nRead = read(m_settings.nFd, m_readBuffer, m_settings.nReadBytes);
             nRead > 0) {
    if (m_settings.settle) {
      m_settings.settle(m_readBuffer, static_cast<std::size_t>(nRead), false);
    }
    vecBuffer.assign(m_readBuffer, m_readBuffer + nRead);
    took = Took::kBuffer;
  }
  // The eventfd is reset only once the deque is empty. With two buffers queued, the first Take()
  // leaves it readable and the second clears it.
  if (m_pending.empty()) {
    std::uint64_t nCount = 0;
    if (read(m_nReady, &nCount, sizeof nCount) < 0) {
      // nothing was signalled since the last time
    }
  }
  return took;
}

void CEventPump::Stopped(Status why) {
  {
    CMutexLock lock(m_mutex);
    // Stored before the wake-up, so that a woken reader finds it.
    m_failure = std::move(why).Within("reading ahead stopped");
  }
  const std::uint64_t nOne = 1;
  if (write(m_nReady, &nOne, sizeof nOne) < 0) {
    // the counter is far from full
  }
}

Status CEventPump::TakeFailure() {
  CMutexLock lock(m_mutex);
  Status failure;
  std::swap(failure, m_failure);
  return failure;
}

void CEventPump::Drain() {
  for (;;) {
    // Built anew each turn: after EINTR revents is still 0, and the loop simply waits again.
    pollfd fds[2] = {{m_settings.nFd, POLLIN, 0}, {m_nStop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      Stopped(Status::FromErrno(errno, "cannot wait for the kernel's events"));
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) == 0 && (fds[0].revents & (POLLNVAL | POLLERR | POLLHUP)) != 0) {
      // Nothing more will come to read ahead: waiting again would only spin.
      Stopped(Status::Failure((fds[0].revents & POLLNVAL) != 0 ? "the source's descriptor is closed"
                                                               : "the source's descriptor failed"));
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    CMutexLock lock(m_mutex);
    const ssize_t nRead = read(m_settings.nFd, m_readBuffer, m_settings.nReadBytes);
    if (nRead <= 0) {
      continue;  // Take() read them first
    }
    const auto nBytes = static_cast<std::size_t>(nRead);
    // With the default sizes, 512 full reads of 64 KiB fill the 32 MiB exactly and the next is
    // dropped. Once m_bDropped is set, even a buffer that would fit is dropped, until Take()
    // reports the overflow.
    if (m_bDropped || m_nPendingBytes + nBytes > m_settings.nMaxPendingBytes) {
      if (m_settings.settle) {
        m_settings.settle(m_readBuffer, nBytes, true);
      }
      m_bDropped = true;
    } else {
      if (m_settings.settle) {
        m_settings.settle(m_readBuffer, nBytes, false);
      }
      // Not in RunNotingFatal(): the analysis of what the lock guards does not see into a
      // lambda.
      try {
        m_pending.emplace_back(m_readBuffer, m_readBuffer + nRead);
        m_nPendingBytes += nBytes;
      } catch (const std::bad_alloc&) {
        // Settle has already run with bDropped false, so what it kept open is closed here.
        if (m_settings.release) {
          m_settings.release(m_readBuffer, nBytes);
        }
        NoteFatal(ENOMEM);
        m_bDropped = true;  // the loop wakes, finds the run failed and ends it
      }
    }
    // Signalled after a drop too, or the reader would not learn of the overflow.
    const std::uint64_t nOne = 1;
    if (write(m_nReady, &nOne, sizeof nOne) < 0) {
      // the counter is far from full: it is read back whenever m_pending runs empty
    }
  }
}

}  // namespace vulfix_scan
