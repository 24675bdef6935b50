// Takes a source's events off the kernel's queue as they come, on a thread of its own, into a
// bounded queue of its own, so that the kernel's queue does not overflow while the watch is busy.
// Past its bound, what comes is dropped and told once, as one overflow.
#ifndef MORVILVULFIX_SCAN_WATCH_SOURCES_EVENTPUMP_H_
#define MORVILVULFIX_SCAN_WATCH_SOURCES_EVENTPUMP_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Status.h"
#include "ThreadSafety.h"

namespace vulfix_scan {

class CEventPump final {
 public:
  // Called under the pump's lock with each buffer read off the descriptor, before it is queued;
  // with `bDropped`, the buffer is to be dropped (the queue is full): what it holds that needs
  // closing is closed. It may change the buffer's bytes.
  using Settle = std::function<void(char* p, std::size_t nBytes, bool bDropped)>;
  // Called with a buffer queued and then dropped unread, to close what Settle kept open.
  using Release = std::function<void(char* p, std::size_t nBytes)>;

  struct Settings {
    int nFd = -1;  // the source's descriptor, non-blocking; not the pump's to close
    std::size_t nReadBytes = std::size_t{1} << 16;  // what one read takes, at most kMaxReadBytes
    // The most bytes read and not yet taken. The kernel's own queue is short (16,384 events by
    // default), and fanotify's takes every event of a whole file system.
    std::size_t nMaxPendingBytes = std::size_t{32} << 20;
    bool bThread = true;  // without, the events wait in the kernel's queue until Take()
    Settle settle;        // may be empty
    Release release;      // may be empty
  };
  static constexpr std::size_t kMaxReadBytes = std::size_t{1} << 16;

  // Sets `pPump` to a pump for `settings`, its thread started; on failure, to null.
  static Status Make(Settings settings, std::unique_ptr<CEventPump>& pPump);
  // Ends the thread; what is queued is released.
  ~CEventPump();

  CEventPump(const CEventPump&) = delete;
  CEventPump& operator=(const CEventPump&) = delete;

  // Readable while the kernel's queue holds events or the pump has taken some off it.
  int Fd() const { return m_nPoll; }

  enum class Took {
    kNothing,   // nothing waits
    kBuffer,    // the oldest buffer, in `vecBuffer`
    kOverflow,  // events were dropped since the last Take(), and what was queued with them
  };
  // The oldest buffer queued, or when none is, what the kernel's queue holds now (read here,
  // without waiting for the thread to wake). One thread at a time.
  Took Take(std::vector<char>& vecBuffer);
  // Why the thread stopped reading ahead (its wait failed, the descriptor is closed), once; ok
  // otherwise. Take() still reads what the kernel queues, when it is called.
  Status TakeFailure();

 private:
  CEventPump(Settings settings, int nReady, int nStop, int nPoll);
  // The thread: moves what the kernel queues into m_pending as soon as it comes, until m_nStop
  // is signalled. Take() reads the kernel's queue itself when m_pending is empty; both read it
  // under m_mutex, so that the events stay in order.
  void Drain();
  // Ends the reading ahead for `why`, which TakeFailure() tells, and wakes the reader.
  void Stopped(Status why);

  const Settings m_settings;
  const int m_nReady;  // readable while m_pending holds events, or they were dropped
  const int m_nStop;   // ends the thread
  const int m_nPoll;   // the source's descriptor and m_nReady
  CMutex m_mutex;
  std::deque<std::vector<char>> m_pending VULFIX_GUARDED_BY(m_mutex);
  std::size_t m_nPendingBytes VULFIX_GUARDED_BY(m_mutex) = 0;
  bool m_bDropped VULFIX_GUARDED_BY(m_mutex) = false;  // nMaxPendingBytes was reached
  Status m_failure VULFIX_GUARDED_BY(m_mutex);         // why the thread stopped, until told
  char m_readBuffer[kMaxReadBytes] VULFIX_GUARDED_BY(m_mutex);
  std::thread m_thread;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SOURCES_EVENTPUMP_H_
