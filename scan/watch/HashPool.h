// The digests of what files hold (--hash=sha256), made off the watch's loop: a few threads of
// their own take the files handed to them from a bounded queue, and the loop takes the digests
// back when Fd() polls readable. Handing a file over never waits: with the queue full it is
// refused at once (Submit(): "busy"; Offer(): left with the caller, to hand over later), so that
// files to hash never hold up the events.
#ifndef MORVILVULFIX_SCAN_WATCH_HASHPOOL_H_
#define MORVILVULFIX_SCAN_WATCH_HASHPOOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ThreadSafety.h"

namespace vulfix_scan {

// A file to hash: its entry open with O_PATH (watch/FileFacts.h: OpenEntry()), which the pool
// takes and closes, so that what it reads is the file whose facts were taken, whatever has been
// renamed over its path since.
struct HashJob {
  unsigned long long nTicket = 0;  // the caller's, to find its record again
  int nFd = -1;
  // With bExpect, the size and time of modification the caller's facts gave: a file that no
  // longer has them when it is opened is "changed", as its digest would not be of those facts.
  bool bExpect = false;
  long long nSize = 0;
  long long nMtimeSeconds = 0;
  long nMtimeNanoseconds = 0;
};

struct HashResult {
  unsigned long long nTicket = 0;
  std::string strSha256;  // 64 hex digits; empty when not hashed, and then:
  // Why it is not: "busy" (the queue was full), "size" (larger than the pool's cap), "type"
  // (not a plain file), "changed" (written while it was read: what was read is no one state of
  // it), "unreadable" (strError says why).
  const char* pszWhy = nullptr;
  std::string strError;
  unsigned long long nBytes = 0;  // how many were hashed
};

// Submit() and Take() are for one thread, the loop's; the pool's threads do the rest.
// Ownership: the queue and the results are guarded by m_mutex; m_nEvent is written by the
// pool's threads and read by the loop's.
class CHashPool {
 public:
  // `nThreads` threads (at least one), at most `nQueue` files waiting, none larger than
  // `nMaxBytes` hashed.
  CHashPool(unsigned nThreads, std::size_t nQueue, unsigned long long nMaxBytes);
  // The same, calling `onDone` from a pool's thread (no lock of the pool's held) after each
  // result it adds, for an owner that takes them without polling Fd().
  CHashPool(unsigned nThreads, std::size_t nQueue, unsigned long long nMaxBytes,
            std::function<void()> onDone);
  // Stops the threads once each has finished the file it reads; the files still waiting are
  // closed unhashed.
  ~CHashPool();
  CHashPool(const CHashPool&) = delete;
  CHashPool& operator=(const CHashPool&) = delete;

  // Polls readable while results wait to be taken; -1 when the pool could not make it (then
  // Submit() refuses every file).
  int Fd() const { return m_nEvent; }
  // Hands `job` over: false, with its descriptor closed and a "busy" result waiting, when the
  // queue is full. Never waits for the pool's threads.
  bool Submit(HashJob job);
  // Hands `job` over where the queue has room; else false, and `job` (its descriptor open) stays
  // the caller's, no result made. Never waits for the pool's threads.
  bool Offer(HashJob& job);
  // Takes the file of `nTicket` back out of the queue, closed and never answered, where no
  // thread has begun to read it: false when none waits.
  bool Withdraw(unsigned long long nTicket);
  // Appends the results done since the last call to `vecOut`.
  void Take(std::vector<HashResult>& vecOut);
  // How many files wait or are being read.
  std::size_t Pending();

  // Hashes the file open on `nFd` (O_PATH or not) in the calling thread, at most `nMaxBytes`.
  // With `pExpect`, what its facts were said to be (HashJob::bExpect).
  static HashResult Hash(int nFd, unsigned long long nMaxBytes, const HashJob* pExpect = nullptr);

 private:
  void Run();
  void Done(HashResult result);

  const unsigned long long m_nMaxBytes;
  const std::size_t m_nQueue;
  const std::function<void()> m_onDone;  // set before the threads start, then only read
  int m_nEvent = -1;
  CMutex m_mutex;
  std::condition_variable m_wake;
  std::deque<HashJob> m_queue VULFIX_GUARDED_BY(m_mutex);
  std::vector<HashResult> m_results VULFIX_GUARDED_BY(m_mutex);
  std::size_t m_nReading VULFIX_GUARDED_BY(m_mutex) = 0;
  bool m_bStop VULFIX_GUARDED_BY(m_mutex) = false;
  std::vector<std::thread> m_threads;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_HASHPOOL_H_
