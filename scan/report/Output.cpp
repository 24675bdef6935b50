#include "report/Output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "Status.h"
#include "ThreadSafety.h"
#include "report/Journal.h"
#include "report/Messages.h"

namespace vulfix_scan {

namespace {

constexpr std::size_t kFlushAt = 1u << 16;

// After a write into a regular file that failed part-way (the file system full, the file too
// large), takes back the part of a record it left at the file's end: the first `nWritten` bytes
// of `strBytes` went in, and the file is cut after the last whole record among them. Left as it
// is when another writer wrote after them, or the file cannot be cut.
void TakeBackPartRecord(int nFd, const std::string& strBytes, std::size_t nWritten) {
  struct stat info {};
  if (nWritten == 0 || fstat(nFd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return;
  }
  const off_t nEnd = lseek(nFd, 0, SEEK_CUR);
  if (nEnd < 0 || info.st_size != nEnd || static_cast<std::size_t>(nEnd) < nWritten) {
    return;
  }
  // Records end with a newline, or with a NUL under -0.
  std::size_t nWhole = 0;
  for (std::size_t n = nWritten; n > 0; --n) {
    if (strBytes[n - 1] == '\n' || strBytes[n - 1] == '\0') {
      nWhole = n;
      break;
    }
  }
  const off_t nCut = nEnd - static_cast<off_t>(nWritten - nWhole);
  if (nCut != nEnd && ftruncate(nFd, nCut) == 0) {
    // A regular file's offset is set to where it now ends: nothing there can fail.
    [[maybe_unused]] const off_t nAt = lseek(nFd, nCut, SEEK_SET);
  }
}

// Writes all of `strBytes` to `nFd`, waiting as long as it takes. Returns 0, or the errno value
// of the write that failed; a regular file is left with whole records only.
int WriteAll(int nFd, const std::string& strBytes) {
  std::size_t nDone = 0;
  while (nDone < strBytes.size()) {
    const ssize_t n = write(nFd, strBytes.data() + nDone, strBytes.size() - nDone);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int nError = n < 0 ? errno : EIO;
      TakeBackPartRecord(nFd, strBytes, nDone);
      return nError;
    }
    nDone += static_cast<std::size_t>(n);
  }
  return 0;
}

// The pages of a pipe a write of `nBytes` takes at most: the kernel fills a new page for each
// page's worth, after putting what is left over in the last page when it fits there.
std::size_t PagesOf(std::size_t nBytes) {
  static const auto nPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (nBytes + nPage - 1) / nPage;
}

// How long Drain() waits on a reader that takes nothing.
constexpr auto kDrainIdle = std::chrono::milliseconds(15);
// How often a Flush() waiting for room in a full queue asks whether to give up.
constexpr auto kAskEvery = std::chrono::milliseconds(10);
// How often the writing thread looks again at a pipe with some room, but not enough for the
// record it holds.
constexpr auto kRoomEvery = std::chrono::milliseconds(2);
}  // namespace

// What COutput and its writing thread share. The thread holds it too, so that it can be left
// blocked in a write while the output is destroyed at the process's end.
struct COutput::Queue {
  ~Queue() {
    if (nDirectFd >= 0) {
      close(nDirectFd);
    }
  }

  // Whole records, as one Flush() handed them over.
  struct Chunk {
    std::string strBytes;
    std::size_t nRecords = 0;
    bool bBegun = false;  // a part of it is written already
  };

  CMutex mutex;
  std::condition_variable data;  // chunks queued, or closed, or given up
  std::condition_variable room;  // bytes written, or the thread stopped
  std::deque<Chunk> chunks VULFIX_GUARDED_BY(mutex);
  std::size_t nQueued VULFIX_GUARDED_BY(mutex) = 0;  // bytes in chunks and in the write under way
  bool bClosed VULFIX_GUARDED_BY(mutex) = false;     // no more chunks come
  bool bGivenUp VULFIX_GUARDED_BY(mutex) = false;  // nothing more is queued or begun, only counted
  bool bWriting VULFIX_GUARDED_BY(mutex) = false;  // the thread writes a chunk it took
  bool bAway VULFIX_GUARDED_BY(mutex) = false;     // it waits for a journal gone to come back
  std::atomic<std::size_t> nDropped{0};
  std::atomic<std::size_t> nDroppedRecords{0};
  std::atomic<int> nError{0};
  std::size_t nMax = 0;
  std::function<bool()> stopAsked;
  int nFd = -1;
  bool bSocket = false;        // written with send(MSG_DONTWAIT)
  bool bJournal = false;       // each chunk one entry of the journal (Framing::kJournal)
  std::string strJournalPath;  // where to connect again to a journal gone; empty: never
  // A pipe opened again for this process alone, without blocking: a write that would wait says
  // so instead, and the blocking flag of the description others share stays as it is.
  int nDirectFd = -1;
  // A pipe holds as many writes as it has pages (slots), however few bytes each carries: a
  // record of 5,000 bytes may take two pages, and a pipe of 1 MiB fills with 860 KB. What it has
  // room for is told from the writes made to it whose bytes are not all read yet (the kernel says
  // how many bytes are unread), each counted for the pages it may take.
  std::size_t nPipePages = 0;                                   // of that pipe
  std::deque<std::size_t> pipeWrites VULFIX_GUARDED_BY(mutex);  // oldest first
  std::size_t nPipeWritten VULFIX_GUARDED_BY(mutex) = 0;        // their bytes
  std::size_t nPipeHeld VULFIX_GUARDED_BY(mutex) = 0;           // their pages

  void Wrote(std::size_t nBytes) VULFIX_REQUIRES(mutex) {
    if (nDirectFd >= 0 && nBytes > 0) {
      pipeWrites.push_back(nBytes);
      nPipeWritten += nBytes;
      nPipeHeld += PagesOf(nBytes);
    }
  }

  // The pages of the pipe that may be in use, given `nUnread` bytes unread: the writes of ours
  // that are not all read yet, and for bytes of another writer's, as many as they may take.
  std::size_t PagesHeld(std::size_t nUnread) VULFIX_REQUIRES(mutex) {
    while (!pipeWrites.empty() && nPipeWritten - pipeWrites.front() >= nUnread) {
      nPipeWritten -= pipeWrites.front();
      nPipeHeld -= PagesOf(pipeWrites.front());
      pipeWrites.pop_front();
    }
    return nPipeHeld + (nUnread > nPipeWritten ? PagesOf(nUnread - nPipeWritten) + 1 : 0);
  }

  // Whether the pipe takes all `nBytes` now without blocking, so that a record begun is a record
  // written, whatever its reader does next. A record larger than the pipe makes it grow to hold
  // it where the system allows; one still larger is taken once the pipe is empty, and only then
  // may a reader that stops reading leave it in part.
  bool PipeTakes(std::size_t nBytes) VULFIX_REQUIRES(mutex) {
    int nUnread = 0;
    if (nPipePages == 0 || ioctl(nDirectFd, FIONREAD, &nUnread) != 0 || nUnread < 0) {
      return true;  // nothing to go by: written as it comes
    }
    const std::size_t nHeld = PagesHeld(static_cast<std::size_t>(nUnread));
    const std::size_t nNeeded = PagesOf(nBytes);
    if (nHeld + nNeeded <= nPipePages) {
      return true;
    }
    if (nNeeded > nPipePages) {
      static const auto nPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
      const std::size_t nWanted = (nNeeded + 1) * nPage;
      if (nWanted <= INT_MAX && fcntl(nDirectFd, F_SETPIPE_SZ, static_cast<int>(nWanted)) > 0) {
        nPipePages = static_cast<std::size_t>(fcntl(nDirectFd, F_GETPIPE_SZ)) / nPage;
      }
      return nHeld + nNeeded <= nPipePages || (nNeeded > nPipePages && nUnread == 0);
    }
    return false;
  }

  // Writes `strBytes` at once, on the caller's thread, when nothing waits before them and as far
  // as that cannot block: a pipe takes what it has room for, a socket what it takes without
  // waiting, anything else (a file, a terminal) all of it when it polls writable and it fits in
  // PIPE_BUF. What was written is taken off `strBytes`. Returns true when nothing is left to
  // queue (all written, or a write failed).
  bool TryWriteNow(std::string& strBytes) VULFIX_REQUIRES(mutex) {
    if (!chunks.empty() || nQueued != 0) {
      return false;
    }
    if (bJournal) {
      const int nFailed = SendJournalEntry(nFd, strBytes, false);
      // A journal gone is waited for by the thread, the record queued meanwhile.
      if (nFailed == EAGAIN || nFailed == EWOULDBLOCK ||
          (JournalGone(nFailed) && !strJournalPath.empty())) {
        return false;
      }
      if (nFailed != 0) {
        nError.store(nFailed);
        bGivenUp = true;
      }
      strBytes.clear();
      return true;
    }
    if (nDirectFd >= 0 && !PipeTakes(strBytes.size())) {
      return false;
    }
    if (nDirectFd < 0 && !bSocket) {
      pollfd writable{nFd, POLLOUT, 0};
      if (strBytes.size() > PIPE_BUF || poll(&writable, 1, 0) != 1 ||
          (writable.revents & POLLOUT) == 0) {
        return false;
      }
      // A file, a terminal: all of it, or a failure that leaves no part of a record in a file.
      if (const int nFailed = WriteAll(nFd, strBytes); nFailed != 0) {
        nError.store(nFailed);
        bGivenUp = true;
      }
      return true;
    }
    for (;;) {
      const ssize_t n = bSocket          ? send(nFd, strBytes.data(), strBytes.size(), MSG_DONTWAIT)
                        : nDirectFd >= 0 ? write(nDirectFd, strBytes.data(), strBytes.size())
                                         : write(nFd, strBytes.data(), strBytes.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
      }
      if (n <= 0) {
        nError.store(n < 0 ? errno : EIO);
        bGivenUp = true;
        return true;
      }
      Wrote(static_cast<std::size_t>(n));
      strBytes.erase(0, static_cast<std::size_t>(n));
      return strBytes.empty();
    }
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

  // After a send of `chunk` that found the journal gone: sends it once the journal is back
  // (SendJournalEntryWhenBack()), or counts it as not written once the queue is given up (Drain(),
  // a stop) during a pause. Returns 0, or the errno of a failure of another kind.
  int SendOnceBack(const Chunk& chunk) {
    const int nFailed = SendJournalEntryWhenBack(
        nFd, strJournalPath, chunk.strBytes, [this](std::chrono::milliseconds pause) {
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
    bAway = false;
    room.notify_all();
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
          if (nDirectFd < 0 || chunks.front().bBegun || PipeTakes(chunks.front().strBytes.size())) {
            break;
          }
          // Not room enough: looked at again shortly, and at once when the queue is given up.
          lock.WaitFor(data, kRoomEvery);
        }
        chunk = std::move(chunks.front());
        chunks.pop_front();
        bWriting = true;
      }
      int nFailed =
          bJournal ? SendJournalEntry(nFd, chunk.strBytes, true) : WriteAll(nFd, chunk.strBytes);
      if (bJournal && JournalGone(nFailed) && !strJournalPath.empty()) {
        nFailed = SendOnceBack(chunk);
      }
      if (nFailed != 0) {
        nError.store(nFailed);
      }
      CMutexLock lock(mutex);
      bWriting = false;
      Wrote(chunk.strBytes.size());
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

COutput::COutput(int nFd, bool bFlushEachRecord, Framing eFraming)
    : m_nFd(nFd),
      m_bFlushEachRecord(bFlushEachRecord || eFraming == Framing::kJournal),
      m_eFraming(eFraming),
      m_bTerminal(eFraming == Framing::kStream && isatty(nFd) == 1) {}

COutput::~COutput() {
  Flush();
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

void COutput::ReconnectJournal(std::string strSocketPath) {
  m_strJournalPath = std::move(strSocketPath);
}

void COutput::WriteFromThread(std::size_t nMaxQueued, std::function<bool()> stopAsked) {
  if (m_pQueue != nullptr) {  // a watch started again in the same process: its thread goes on
    CMutexLock lock(m_pQueue->mutex);
    m_pQueue->stopAsked = std::move(stopAsked);
    return;
  }
  auto pQueue = std::make_shared<Queue>();
  pQueue->nMax = nMaxQueued;
  pQueue->stopAsked = std::move(stopAsked);
  pQueue->nFd = m_nFd;
  struct stat info {};
  const bool bKnown = fstat(m_nFd, &info) == 0;
  pQueue->bJournal = m_eFraming == Framing::kJournal;
  pQueue->strJournalPath = pQueue->bJournal ? m_strJournalPath : std::string();
  pQueue->bSocket = bKnown && S_ISSOCK(info.st_mode);
  if (bKnown && S_ISFIFO(info.st_mode) && !pQueue->bJournal) {
    const std::string strFd = "/proc/self/fd/" + std::to_string(m_nFd);
    pQueue->nDirectFd = open(strFd.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int nCapacity = pQueue->nDirectFd >= 0 ? fcntl(pQueue->nDirectFd, F_GETPIPE_SZ) : 0;
    pQueue->nPipePages = nCapacity > 0 ? PagesOf(static_cast<std::size_t>(nCapacity)) : 0;
  }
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
  // A record larger than the whole queue still goes, once the queue is empty.
  while (!queue.bGivenUp && queue.nQueued > 0 && queue.nQueued + nBytes > queue.nMax) {
    lock.WaitFor(queue.room, kAskEvery);
    if (queue.nQueued > 0 && queue.nQueued + nBytes > queue.nMax && queue.stopAsked != nullptr &&
        queue.stopAsked()) {
      queue.bGivenUp = true;
    }
  }
  if (queue.bGivenUp) {
    queue.nDropped += nBytes;
    queue.nDroppedRecords += nRecords;
  } else {
    queue.nQueued += nBytes;
    queue.chunks.push_back({std::move(m_strBuffer), nRecords, bBegun});
    queue.data.notify_one();
  }
  m_strBuffer.clear();
  return !Failed();
}

void COutput::Drain(std::chrono::milliseconds limit) {
  Flush();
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
  // A chunk held for a journal that went away is counted by the thread, which is woken for it.
  while (queue.bAway) {
    lock.WaitFor(queue.room, kAskEvery);
  }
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
    return Flush();
  }
  return !Failed();
}

bool COutput::Flush() {
  if (Failed()) {
    if (m_pQueue != nullptr && !m_strBuffer.empty()) {
      m_pQueue->nDropped += m_strBuffer.size();
      m_pQueue->nDroppedRecords += std::exchange(m_nRecords, 0);
    }
    m_strBuffer.clear();
    return false;
  }
  if (m_bTerminal && !m_strBuffer.empty()) {
    CProgress::ClearActive();
  }
  if (m_pQueue != nullptr) {
    return m_strBuffer.empty() || Enqueue();
  }
  if (m_eFraming == Framing::kJournal && m_strBuffer.empty()) {
    return !Failed();  // an empty datagram is no entry
  }
  const int nError = m_eFraming == Framing::kJournal ? SendJournalEntry(m_nFd, m_strBuffer, true)
                                                     : WriteAll(m_nFd, m_strBuffer);
  if (nError != 0) {
    m_nError.store(nError, std::memory_order_relaxed);
  }
  m_strBuffer.clear();
  m_nRecords = 0;
  return !Failed();
}

}  // namespace vulfix_scan
