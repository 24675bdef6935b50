/*
 * Reads files on a pool's own threads and turns each into a SHA-256 digest or a short reason why
 * there is none. A job goes in through Offer() or Submit(), waits in m_queue until Run() pops it,
 * and comes back as a HashResult that Done() appends and Take() collects. One mutex guards the
 * queue, the results and the count of reads in progress, and it is not held while a file is read.
 * The eventfd only signals that results wait; the results themselves travel in m_results.
 */
#include "watch/HashPool.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "ErrorText.h"
#include "rules/Digest.h"

namespace vulfix_scan {

namespace {

// What a thread reads at a time: large enough that the calls cost nothing beside the hashing.
constexpr std::size_t kReadBytes = std::size_t{1} << 18;

// The change time is compared too, so a write whose modification time was set back afterwards
// still shows.
bool SameState(const struct stat& left, const struct stat& right) {
  return left.st_size == right.st_size && left.st_mtim.tv_sec == right.st_mtim.tv_sec &&
         left.st_mtim.tv_nsec == right.st_mtim.tv_nsec &&
         left.st_ctim.tv_sec == right.st_ctim.tv_sec &&
         left.st_ctim.tv_nsec == right.st_ctim.tv_nsec;
}

}  // namespace

CHashPool::CHashPool(unsigned nThreads, std::size_t nQueue, unsigned long long nMaxBytes)
    : CHashPool(nThreads, nQueue, nMaxBytes, nullptr) {}

CHashPool::CHashPool(unsigned nThreads, std::size_t nQueue, unsigned long long nMaxBytes,
                     std::function<void()> onDone)
    : m_nMaxBytes(nMaxBytes), m_nQueue(nQueue), m_onDone(std::move(onDone)) {
  m_nEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // With no eventfd no thread starts, and Offer() refuses every job, so nothing is queued that no
  // thread would take.
  if (m_nEvent < 0) {
    return;
  }
  for (unsigned n = 0; n < (nThreads == 0 ? 1 : nThreads); ++n) {
    m_threads.emplace_back([this] { Run(); });
  }
}

CHashPool::~CHashPool() {
  {
    // Set under the lock, so that a thread between its check of m_bStop and its wait cannot miss
    // the wake-up.
    CMutexLock lock(m_mutex);
    m_bStop = true;
    for (const HashJob& job : m_queue) {
      close(job.nFd);
    }
    m_queue.clear();
  }
  m_wake.notify_all();
  // Joined before the eventfd is closed, as a thread finishing its last file still writes to it in
  // Done().
  for (std::thread& thread : m_threads) {
    thread.join();
  }
  if (m_nEvent >= 0) {
    close(m_nEvent);
  }
}

// On true the queue's copy owns the descriptor and the caller must not close it; on false nothing
// was touched.
bool CHashPool::Offer(HashJob& job) {
  {
    CMutexLock lock(m_mutex);
    if (m_nEvent < 0 || m_queue.size() >= m_nQueue) {
      return false;
    }
    m_queue.push_back(job);
  }
  m_wake.notify_one();
  return true;
}

// Finds only jobs still queued: one that Run() has popped is answered through Take() as usual.
bool CHashPool::Withdraw(unsigned long long nTicket) {
  CMutexLock lock(m_mutex);
  for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
    if (it->nTicket == nTicket) {
      close(it->nFd);
      m_queue.erase(it);
      return true;
    }
  }
  return false;
}

bool CHashPool::Submit(HashJob job) {
  if (Offer(job)) {
    return true;
  }
  close(job.nFd);
  HashResult busy;
  busy.nTicket = job.nTicket;
  busy.pszWhy = "busy";
  // Signals the eventfd but does not call m_onDone, which only Run() does.
  Done(std::move(busy));
  return false;
}

void CHashPool::Take(std::vector<HashResult>& vecOut) {
  std::uint64_t nCount = 0;
  if (m_nEvent >= 0) {
    // Resets the counter before the results are taken: one added in between is either taken now or
    // leaves the descriptor readable. The other order could clear the signal of a result left
    // behind.
    [[maybe_unused]] const ssize_t nRead = read(m_nEvent, &nCount, sizeof nCount);
  }
  CMutexLock lock(m_mutex);
  for (HashResult& result : m_results) {
    vecOut.push_back(std::move(result));
  }
  m_results.clear();
}

std::size_t CHashPool::Pending() {
  CMutexLock lock(m_mutex);
  return m_queue.size() + m_nReading;
}

void CHashPool::Done(HashResult result) {
  {
    CMutexLock lock(m_mutex);
    m_results.push_back(std::move(result));
  }
  const std::uint64_t nOne = 1;
  if (m_nEvent >= 0) {
    [[maybe_unused]] const ssize_t nWritten = write(m_nEvent, &nOne, sizeof nOne);
  }
}

void CHashPool::Run() {
  for (;;) {
    HashJob job;
    {
      CMutexLock lock(m_mutex);
      while (!m_bStop && m_queue.empty()) {
        lock.Wait(m_wake);
      }
      // Checked before the queue, so stopping wins over waiting work.
      if (m_bStop) {
        return;
      }
      job = m_queue.front();
      m_queue.pop_front();
      ++m_nReading;
    }
    // Run without the lock, so other threads can queue, take and hash meanwhile.
    HashResult result = Hash(job.nFd, m_nMaxBytes, &job);
    close(job.nFd);
    result.nTicket = job.nTicket;
    {
      CMutexLock lock(m_mutex);
      --m_nReading;
    }
    Done(std::move(result));
    if (m_onDone) {
      // Called with the lock released, so the callback may call Take(), which locks the same
      // mutex.
      m_onDone();
    }
  }
}

HashResult CHashPool::Hash(int nFd, unsigned long long nMaxBytes, const HashJob* pExpect) {
  HashResult result;
  const auto failed = [&result](int nError) {
    result.pszWhy = "unreadable";
    result.strError = ErrorText(nError);
    return result;
  };
  struct stat before {};
  if (fstat(nFd, &before) != 0) {
    return failed(errno);
  }
  if (!S_ISREG(before.st_mode)) {
    result.pszWhy = "type";
    return result;
  }
  // A file of exactly nMaxBytes is still hashed.
  if (static_cast<unsigned long long>(before.st_size) > nMaxBytes) {
    result.pszWhy = "size";
    return result;
  }
  // Opened for reading through the descriptor itself: the same file, whatever its path leads to
  // by now; without blocking, and as no terminal of the watch's.
  char szLink[40];
  std::snprintf(szLink, sizeof szLink, "/proc/self/fd/%d", nFd);
  // A descriptor opened with O_PATH gives a file's facts but cannot be read from, hence this
  // second one.
  const int nRead = open(szLink, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (nRead < 0) {
    return failed(errno);
  }
  struct stat opened {};
  if (fstat(nRead, &opened) != 0 || opened.st_ino != before.st_ino ||
      opened.st_dev != before.st_dev) {
    const int nError = errno != 0 ? errno : ESTALE;
    close(nRead);
    return failed(nError);
  }
  if (pExpect != nullptr && pExpect->bExpect &&
      (opened.st_size != pExpect->nSize || opened.st_mtim.tv_sec != pExpect->nMtimeSeconds ||
       opened.st_mtim.tv_nsec != pExpect->nMtimeNanoseconds)) {
    close(nRead);
    result.pszWhy = "changed";  // written since its facts were taken
    return result;
  }
  const std::unique_ptr<char[]> pBuffer(new char[kReadBytes]);
  CSha256 digest;
  unsigned long long nBytes = 0;
  int nError = 0;
  for (;;) {
    const ssize_t n = read(nRead, pBuffer.get(), kReadBytes);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      nError = errno;
      break;
    }
    if (n == 0) {
      break;
    }
    nBytes += static_cast<unsigned long long>(n);
    // With a cap of 300000, a file of 299000 bytes that grows to 310000 passes the first check;
    // full reads then count 262144 and 310000, and the second ends it as "size".
    if (nBytes > nMaxBytes) {  // grew past the cap while it was read
      close(nRead);
      result.pszWhy = "size";
      return result;
    }
    digest.Update(std::string_view(pBuffer.get(), static_cast<std::size_t>(n)));
  }
  struct stat after {};
  const bool bStill = fstat(nRead, &after) == 0 && SameState(opened, after);
  close(nRead);
  if (nError != 0) {
    return failed(nError);
  }
  // The byte count must match as well: a file that reports size 0 yet yields data, as many under
  // /proc do, ends as "changed".
  if (!bStill || nBytes != static_cast<unsigned long long>(opened.st_size)) {
    result.pszWhy = "changed";
    return result;
  }
  result.strSha256 = digest.Hex();
  result.nBytes = nBytes;
  return result;
}

}  // namespace vulfix_scan
