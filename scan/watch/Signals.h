// The signals the watch answers, read from a signalfd: SIGINT and SIGTERM end it, SIGHUP loads
// the rule document again, SIGUSR1 asks for its state, SIGUSR2 for the live set again. Read by the
// loop, and by the walks, which may take seconds on a large tree: what a walk reads is kept for the
// loop to act on.
#ifndef MORVILVULFIX_SCAN_WATCH_SIGNALS_H_
#define MORVILVULFIX_SCAN_WATCH_SIGNALS_H_

#include <atomic>
#include <functional>

#include "Status.h"

namespace vulfix_scan {

// The signal, SIGINT or SIGTERM, that ended a watch of this process; 0 when none has. Signals are
// the process's, and so is this: the program reads it once the watch is over.
int StopSignal();

class CSignals {
 public:
  CSignals() = default;
  ~CSignals();
  CSignals(const CSignals&) = delete;
  CSignals& operator=(const CSignals&) = delete;

  // Blocks the five signals in the calling thread, before any other starts, so that every
  // thread leaves them to the descriptor, and opens it.
  Status Open();
  int Fd() const { return m_nFd; }

  // Whether SIGINT or SIGTERM has come, reading what waits: a SIGHUP, SIGUSR1 or SIGUSR2 read
  // here is kept for TakeHangUp(), TakeStateAsked() and TakeSnapshotAsked(). Any thread.
  bool StopAsked();
  // Whether SIGINT or SIGTERM has been read, here or by Read(), without reading. Any thread.
  bool StopSeen() const { return m_bStop.load(std::memory_order_relaxed); }
  // Whether a walk read a SIGHUP, or a SIGUSR1, since the last call; the loop's thread.
  bool TakeHangUp() { return m_bHangUp.exchange(false); }
  bool TakeStateAsked() { return m_bState.exchange(false); }
  bool TakeSnapshotAsked() { return m_bSnapshot.exchange(false); }

  // For the loop, once the descriptor is readable: calls `each` with every SIGHUP, SIGUSR1 and
  // SIGUSR2 waiting, in order. Returns false at a SIGINT or SIGTERM: the watch is to end, and
  // StopSeen() says so to the other threads (a walk after a load, a record waiting for room).
  bool Read(const std::function<void(int nSignal)>& each);

 private:
  int m_nFd = -1;
  std::atomic<bool> m_bStop{false};      // SIGINT or SIGTERM read
  std::atomic<bool> m_bHangUp{false};    // SIGHUP read by a walk
  std::atomic<bool> m_bState{false};     // SIGUSR1 read by a walk
  std::atomic<bool> m_bSnapshot{false};  // SIGUSR2 read by a walk
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SIGNALS_H_
