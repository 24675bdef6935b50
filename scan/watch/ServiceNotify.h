// The service manager's readiness protocol, spoken by the watch: datagrams of "NAME=value"
// lines sent to the AF_UNIX socket $NOTIFY_SOCKET names (a path, or with '@' an abstract name),
// when it names one. The watch says READY=1 once its first walk is done and again after each
// reload, RELOADING=1 before one, STOPPING=1 when it ends, STATUS= with its counts, and
// WATCHDOG=1 at half the interval $WATCHDOG_USEC gives (when $WATCHDOG_PID, if set, is this
// process). The protocol is a few lines over a datagram socket; it is spoken here rather than
// through libsystemd, which the watch would need for nothing else.
#ifndef MORVILVULFIX_SCAN_WATCH_SERVICENOTIFY_H_
#define MORVILVULFIX_SCAN_WATCH_SERVICENOTIFY_H_

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <string>

namespace vulfix_scan {

// Sends from any thread; sends nothing when no socket is named. A send never waits: a manager that
// has stopped reading its socket (its queue of datagrams full) must not stop the watch, so what
// cannot be sent at once is dropped and counted (Dropped()).
class CServiceNotifier {
 public:
  // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID.
  CServiceNotifier();
  ~CServiceNotifier();
  CServiceNotifier(const CServiceNotifier&) = delete;
  CServiceNotifier& operator=(const CServiceNotifier&) = delete;

  bool Enabled() const { return m_nSocket >= 0; }
  // Sends `strState`, one or more "NAME=value" lines, without waiting. Returns whether it was
  // sent.
  bool Send(const std::string& strState) const;
  // The messages that could not be sent so far (the manager's queue full, or the socket gone).
  unsigned long long Dropped() const { return m_nDropped.load(std::memory_order_relaxed); }

  // RELOADING=1 with the monotonic clock's time, as the manager asks of a reload.
  void Reloading() const;

  // How often the manager wants WATCHDOG=1: half its interval; zero when it wants none.
  std::chrono::microseconds WatchdogEvery() const { return m_watchdogEvery; }
  // Sends WATCHDOG=1 if it is due; cheap when it is not.
  void PetIfDue();
  // When the next WATCHDOG=1 is due, or time_point::max().
  std::chrono::steady_clock::time_point NextPet() const;

 private:
  int m_nSocket = -1;
  sockaddr_un m_address{};
  socklen_t m_nAddressLength = 0;
  std::chrono::microseconds m_watchdogEvery{0};
  std::atomic<long long> m_nNextPetNs{0};  // steady_clock nanoseconds
  mutable std::atomic<unsigned long long> m_nDropped{0};
};

// STATUS= kept current without flooding the manager: a text that changes is sent at once when
// the last one went a second ago or more, else when that second is over (Due(), which the
// watch's loop waits for); the same text is not sent again. Times are the caller's clock.
class CStatusLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEvery{1};

  explicit CStatusLine(const CServiceNotifier& notifier) : m_notifier(notifier) {}

  // The status is `strText` from `now` on.
  void Set(const std::string& strText, Clock::time_point now);
  // `strText` went at `now` with another message (READY=1's): nothing waits that says the same.
  void SentWith(const std::string& strText, Clock::time_point now);
  // Sends the text that waits, once it is due.
  void SendIfDue(Clock::time_point now);
  // When a text that waits is due; time_point::max() when none waits.
  Clock::time_point Due() const;
  // The text last sent.
  const std::string& Sent() const { return m_strSent; }

 private:
  const CServiceNotifier& m_notifier;
  std::string m_strSent;
  std::string m_strWaiting;
  bool m_bWaiting = false;
  Clock::time_point m_lastSent = Clock::time_point::min();
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SERVICENOTIFY_H_
