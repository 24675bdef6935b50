#include "report/Output.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "ThreadSafety.h"
#include "report/Messages.h"

namespace vulfix_scan {

namespace {

constexpr std::size_t kFlushAt = 1u << 16;

// How long Drain() waits on a reader that takes nothing.
constexpr auto kDrainIdle = std::chrono::milliseconds(15);
// How often a writer waiting for room in a full queue (AwaitRoom()) asks whether to give up.
constexpr auto kAskEvery = std::chrono::milliseconds(10);
// How often the writing thread looks again at a sink with some room, but not enough for the
// record it holds (a pipe).
constexpr auto kRoomEvery = std::chrono::milliseconds(2);
}  // namespace

// What COutput and its writing thread share. The thread holds it too, so that it can be left
// blocked in a write while the output is destroyed at the process's end.
struct COutput::Queue {
  // Whole records, as one HandOver() handed them over.
  struct Chunk {
    std::string strBytes;
    std::size_t nRecords = 0;
    bool bBegun = false;  // a part of it is written already
  };

  explicit Queue(std::shared_ptr<IFeedSink> pSinkIn)
      : pSink(std::move(pSinkIn)), nBackFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Queue() {
    if (nBackFd >= 0) {
      close(nBackFd);
    }
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  CMutex mutex;
  std::condition_variable data;  // chunks queued, or closed, or given up
  std::condition_variable room;  // bytes written, or the thread stopped
  std::deque<Chunk> chunks VULFIX_GUARDED_BY(mutex);
  std::size_t nQueued VULFIX_GUARDED_BY(mutex) = 0;  // bytes in chunks and in the write under way
  bool bClosed VULFIX_GUARDED_BY(mutex) = false;     // no more chunks come
  bool bGivenUp VULFIX_GUARDED_BY(mutex) = false;  // nothing more is queued or begun, only counted
  bool bWriting VULFIX_GUARDED_BY(mutex) = false;  // the thread writes a chunk it took
  bool bAway VULFIX_GUARDED_BY(mutex) = false;     // it waits for its transport to come back
  std::atomic<std::size_t> nDropped{0};
  std::atomic<std::size_t> nDroppedRecords{0};
  std::atomic<int> nError{0};
  std::size_t nMax = 0;
  std::function<bool()> stopAsked;
  // Now(), Takes() and Wrote() with the lock held; WriteAll() by the thread, without it.
  const std::shared_ptr<IFeedSink> pSink;
  // Counted up by the thread each time its transport came back (COutput::BackFd()); -1 when no
  // eventfd could be had, and then a return goes unsaid.
  const int nBackFd;

  // Writes `strBytes` at once, on the caller's thread, when nothing waits before them and as far
  // as that cannot block (IFeedSink::WriteNow()). What was written is taken off `strBytes`.
  // Returns true when nothing is left to queue (all written, or a write failed).
  bool TryWriteNow(std::string& strBytes) VULFIX_REQUIRES(mutex) {
    if (!chunks.empty() || nQueued != 0) {
      return false;
    }
    int nFailed = 0;
    if (pSink->WriteNow(strBytes, nFailed) == IFeedSink::Now::kQueue) {
      return false;
    }
    if (nFailed != 0) {
      nError.store(nFailed);
      bGivenUp = true;
    }
    strBytes.clear();
    return true;
  }

  // Whether the queue holds more than its bound, in more than one chunk: a chunk larger than
  // the whole queue goes once nothing else is queued, or written.
  bool OverBound() VULFIX_REQUIRES(mutex) {
    return !bGivenUp && nQueued > nMax && chunks.size() + (bWriting ? 1 : 0) > 1;
  }

  // Gives the queue up: what it holds beyond its bound is dropped and counted, the last first,
  // and nothing is queued or begun from now on.
  void GiveUp() VULFIX_REQUIRES(mutex) {
    while (nQueued > nMax && !chunks.empty() && !chunks.back().bBegun) {
      nDropped += chunks.back().strBytes.size();
      nDroppedRecords += chunks.back().nRecords;
      nQueued -= chunks.back().strBytes.size();
      chunks.pop_back();
    }
    bGivenUp = true;
    data.notify_all();
  }

  // Counts what is left in the queue as not written, and empties it.
  void DropQueued() VULFIX_REQUIRES(mutex) {
    for (const Chunk& left : chunks) {
      nDropped += left.strBytes.size();
      nDroppedRecords += left.nRecords;
      nQueued -= left.strBytes.size();
    }
    chunks.clear();
  }

  // Writes `chunk` whole, as long as it takes; a transport that goes away is waited for, unless
  // the queue is given up (Drain(), a stop) during a pause: then the chunk is counted as not
  // written. Returns 0, or the errno of a failure.
  int WriteAll(const Chunk& chunk) {
    const int nFailed = pSink->WriteAll(chunk.strBytes, [this](std::chrono::milliseconds pause) {
      CMutexLock lock(mutex);
      bAway = true;  // however many records are queued meanwhile, each one waking it
      const auto until = std::chrono::steady_clock::now() + pause;
      for (auto now = std::chrono::steady_clock::now(); !bGivenUp && now < until;
           now = std::chrono::steady_clock::now()) {
        lock.WaitFor(data, until - now);
      }
      return !bGivenUp;
    });
    CMutexLock lock(mutex);
    if (bAway) {
      bAway = false;
      room.notify_all();
      if (nFailed == 0 && nBackFd >= 0) {  // written: it is back
        [[maybe_unused]] const int nSaid = eventfd_write(nBackFd, 1);
      }
    }
    if (nFailed == ECANCELED) {
      nDropped += chunk.strBytes.size();
      nDroppedRecords += chunk.nRecords;
      return 0;
    }
    return nFailed;
  }

  // The writing thread: chunk after chunk, until closed and empty, given up or a write fails. A
  // chunk is begun only once a pipe has room for all of it: until then it is still the queue's,
  // and Drain() may count it as not written.
  void Write() {
    for (;;) {
      Chunk chunk;
      {
        CMutexLock lock(mutex);
        for (;;) {
          while (chunks.empty() && !bClosed && !bGivenUp) {
            lock.Wait(data);
          }
          if (chunks.empty() || bGivenUp) {
            return;
          }
          if (chunks.front().bBegun || pSink->Takes(chunks.front().strBytes.size())) {
            break;
          }
          // Not room enough: looked at again shortly, and at once when the queue is given up.
          lock.WaitFor(data, kRoomEvery);
        }
        chunk = std::move(chunks.front());
        chunks.pop_front();
        bWriting = true;
      }
      if (const int nFailed = WriteAll(chunk); nFailed != 0) {
        nError.store(nFailed);
      }
      CMutexLock lock(mutex);
      bWriting = false;
      pSink->Wrote(chunk.strBytes.size());
      nQueued -= chunk.strBytes.size();
      room.notify_all();
      if (bGivenUp) {
        return;  // nothing more is begun (a chunk held for a journal away is counted)
      }
      if (nError.load() != 0) {
        bGivenUp = true;  // the write error is told, with the count of the records behind it
        nDropped += chunk.strBytes.size();
        nDroppedRecords += chunk.nRecords;
        DropQueued();
        return;
      }
    }
  }
};

COutput::COutput(std::unique_ptr<IFeedSink> pSink, bool bFlushEachRecord)
    : m_pSink(std::move(pSink)), m_bFlushEachRecord(bFlushEachRecord || m_pSink->RecordAWrite()) {}

COutput::~COutput() {
  HandOver();
  if (m_pQueue != nullptr) {
    Drain(std::chrono::milliseconds(0));
  }
}

int COutput::Error() const {
  const int nError = m_nError.load(std::memory_order_relaxed);
  return nError != 0 ? nError : m_pQueue != nullptr ? m_pQueue->nError.load() : 0;
}

void COutput::Fail(int nErrno) {
  int nNone = 0;
  m_nError.compare_exchange_strong(nNone, nErrno);
}

void COutput::WriteFromThread(std::size_t nMaxQueued, std::function<bool()> stopAsked) {
  if (m_pQueue != nullptr) {  // a watch started again in the same process: its thread goes on
    CMutexLock lock(m_pQueue->mutex);
    m_pQueue->stopAsked = std::move(stopAsked);
    return;
  }
  auto pQueue = std::make_shared<Queue>(m_pSink);
  pQueue->nMax = nMaxQueued;
  pQueue->stopAsked = std::move(stopAsked);
  m_pSink->WillQueue();
  std::thread([pQueue] { pQueue->Write(); }).detach();
  m_pQueue = std::move(pQueue);
}

bool COutput::Enqueue() {
  Queue& queue = *m_pQueue;
  CMutexLock lock(queue.mutex);
  const std::size_t nRecords = std::exchange(m_nRecords, 0);
  // Most often the reader keeps up: the bytes are written here, without waking the thread.
  const std::size_t nBefore = m_strBuffer.size();
  if (!queue.bGivenUp && queue.TryWriteNow(m_strBuffer)) {
    if (queue.nError.load() != 0) {
      queue.nDropped += nBefore;
      queue.nDroppedRecords += nRecords;
    }
    m_strBuffer.clear();
    return !Failed();
  }
  const bool bBegun = m_strBuffer.size() != nBefore;  // a pipe took a part of it
  const std::size_t nBytes = m_strBuffer.size();
  if (queue.bGivenUp) {
    queue.nDropped += nBytes;
    queue.nDroppedRecords += nRecords;
  } else {
    queue.nQueued += nBytes;  // beyond the bound, may be: AwaitRoom() waits for it
    queue.chunks.push_back({std::move(m_strBuffer), nRecords, bBegun});
    queue.data.notify_one();
  }
  m_strBuffer.clear();
  return !Failed();
}

bool COutput::AwaitRoom() {
  if (m_pQueue == nullptr) {
    return !Failed();
  }
  Queue& queue = *m_pQueue;
  std::function<bool()> stopAsked;
  for (;;) {
    {
      CMutexLock lock(queue.mutex);
      if (!queue.OverBound()) {
        return !Failed();
      }
      lock.WaitFor(queue.room, kAskEvery);
      if (!queue.OverBound()) {
        return !Failed();
      }
      stopAsked = queue.stopAsked;
    }
    // Asked with no lock held: what it does (a state line) may take a while.
    if (stopAsked != nullptr && stopAsked()) {
      CMutexLock lock(queue.mutex);
      if (queue.OverBound()) {
        queue.GiveUp();
      }
      return !Failed();
    }
  }
}

void COutput::Drain(std::chrono::milliseconds limit) {
  HandOver();
  Queue& queue = *m_pQueue;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  CMutexLock lock(queue.mutex);
  queue.bClosed = true;
  queue.data.notify_one();
  // A reader that takes nothing for a while has stopped: it is not waited for to the end.
  std::size_t nLastQueued = queue.nQueued;
  Clock::time_point lastProgress = Clock::now();
  while (queue.nQueued > 0 && !queue.bGivenUp) {
    const Clock::time_point now = Clock::now();
    if (queue.nQueued != nLastQueued) {
      nLastQueued = queue.nQueued;
      lastProgress = now;
    }
    const Clock::time_point until = std::min(deadline, lastProgress + kDrainIdle);
    if (now >= until) {
      break;
    }
    lock.WaitFor(queue.room, std::min<Clock::duration>(kAskEvery, until - now));
  }
  if (queue.nQueued == 0) {
    return;
  }
  // What the thread has not begun goes, whole records all; the thread begins nothing more. A
  // chunk it writes (a pipe had room for all of it) is left to it.
  queue.bGivenUp = true;
  queue.data.notify_all();
  queue.DropQueued();
  // A chunk held for a transport that went away is counted by the thread, which is woken for it.
  while (queue.bAway) {
    lock.WaitFor(queue.room, kAskEvery);
  }
}

int COutput::BackFd() const {
  return m_pQueue != nullptr ? m_pQueue->nBackFd : -1;
}

bool COutput::TakeBack() {
  eventfd_t nTimes = 0;
  return m_pQueue != nullptr && m_pQueue->nBackFd >= 0 &&
         eventfd_read(m_pQueue->nBackFd, &nTimes) == 0 && nTimes > 0;
}

std::size_t COutput::Dropped() const {
  return m_pQueue != nullptr ? m_pQueue->nDropped.load() : 0;
}

std::size_t COutput::DroppedRecords() const {
  return m_pQueue != nullptr ? m_pQueue->nDroppedRecords.load() : 0;
}

bool COutput::EndRecord() {
  ++m_nRecords;
  if (m_bFlushEachRecord || m_strBuffer.size() >= kFlushAt) {
    return HandOver();
  }
  return !Failed();
}

bool COutput::Flush() {
  const bool bHanded = HandOver();
  return AwaitRoom() && bHanded;
}

bool COutput::HandOver() {
  if (Failed()) {
    if (m_pQueue != nullptr && !m_strBuffer.empty()) {
      m_pQueue->nDropped += m_strBuffer.size();
      m_pQueue->nDroppedRecords += std::exchange(m_nRecords, 0);
    }
    m_strBuffer.clear();
    return false;
  }
  if (m_strBuffer.empty()) {
    return !Failed();  // nothing to write: for the journal, an empty datagram is no entry
  }
  if (m_pSink->Terminal()) {
    CProgress::ClearActive();
  }
  if (m_pQueue != nullptr) {
    return Enqueue();
  }
  if (const int nError = m_pSink->WriteAll(m_strBuffer, {}); nError != 0) {
    m_nError.store(nError, std::memory_order_relaxed);
  }
  m_strBuffer.clear();
  m_nRecords = 0;
  return !Failed();
}

}  // namespace vulfix_scan
