// Who wrote a file: the user and program of the process a source names, read from /proc.
#ifndef MORVILVULFIX_SCAN_WATCH_SOURCES_WRITERINFO_H_
#define MORVILVULFIX_SCAN_WATCH_SOURCES_WRITERINFO_H_

#include <sys/fanotify.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// No pidfd comes with the event (a kernel before 5.15, or one CPidFdBudget closed for want of
// room): whether the pid is still its writer's is judged by whether it runs when asked.
inline constexpr int kNoPidFd = -4;

// The fanotify events whose writer is told: a file closed after writing, an entry renamed in,
// an entry's attributes changed (its mode, owner, extended attributes: who changed them).
constexpr std::uint64_t kWriterEvents = FAN_CLOSE_WRITE | FAN_MOVED_TO | FAN_ATTRIB;

// Who `nPid` is: its effective user and group, its login uid and session, and its program, read
// from its directory in /proc, opened once and read relative to it, and known only when the
// process was still the writer once it was opened (its pidfd `nPidFd`, when there is one, says
// so: a pid may have been used again once its process ended; FAN_NOPIDFD: it had ended before the
// event was read; FAN_EPIDFD or kNoPidFd: none to tell, and whether the pid runs decides). When
// not known, Writer::pszUnknown says why. The names of its user and group are not looked up here
// (see watch/UserNames.h).
Writer WriterOf(int nPid, int nPidFd);

// The pidfds held open for fanotify's events read and not yet handled: each event the kernel
// queues comes with one, and a reader that runs ahead of the loop (a walk of a large tree, a storm
// of work elsewhere) would otherwise run out of descriptors. Past the budget, and for every event
// that names no writer, the pidfd is closed as soon as it is read, and the writer is unknown.
// The budget is at most a quarter of the descriptors the process may have. Any thread.
class CPidFdBudget {
 public:
  // `bPidFds`: the kernel gives a pidfd with each event; without, there is nothing to do.
  explicit CPidFdBudget(bool bPidFds);

  bool Enabled() const { return m_bPidFds; }
  // How much one read is to take off the kernel's queue: with pidfds, few enough events that the
  // pidfds one read makes (the kernel makes one for each event it hands over, before they can be
  // closed) stay within the budget, so that they never take the last descriptors.
  std::size_t ReadBytes() const;
  // Closes the pidfds of the events in `p` that name no writer, and past the budget, or with
  // `bAll` every one (events dropped); counts those kept.
  void Settle(char* p, std::size_t nBytes, bool bAll);
  // Closes every pidfd Settle() kept in `p`.
  void Release(char* p, std::size_t nBytes);
  // Closes one pidfd Settle() kept, once its event is handled.
  void Close(int nPidFd);

 private:
  const bool m_bPidFds;
  const int m_nMax;
  std::atomic<int> m_nHeld{0};
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SOURCES_WRITERINFO_H_
