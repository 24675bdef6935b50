#include "watch/ServiceNotify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vulfix_scan {

namespace {

long long SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A whole unsigned decimal number, or -1.
long long Number(const char* psz) {
  // strtoull() would skip blanks and accept a sign, turning "-1" into a huge number, so the first
  // character has to be a digit.
  if (psz == nullptr || *psz < '0' || *psz > '9') {
    return -1;
  }
  char* pszEnd = nullptr;
  const unsigned long long n = std::strtoull(psz, &pszEnd, 10);
  // An overflow comes back as ULLONG_MAX and fails the bound, which also keeps the result within
  // long long.
  return *pszEnd == '\0' && n < (1ull << 62) ? static_cast<long long>(n) : -1;
}

}  // namespace

CServiceNotifier::CServiceNotifier() {
  const char* pszSocket = std::getenv("NOTIFY_SOCKET");
  const std::size_t nLength = pszSocket != nullptr ? std::strlen(pszSocket) : 0;
  if (nLength < 2 || nLength >= sizeof m_address.sun_path ||
      (pszSocket[0] != '/' && pszSocket[0] != '@')) {
    return;  // none, or not one this protocol knows (a vsock address, say)
  }
  m_address.sun_family = AF_UNIX;
  std::memcpy(m_address.sun_path, pszSocket, nLength);
  if (pszSocket[0] == '@') {
    m_address.sun_path[0] = '\0';  // abstract: the name is the bytes after the NUL, unended
    m_nAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nLength);
  } else {
    m_nAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nLength + 1);
  }
  m_nSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const long long nPid = Number(std::getenv("WATCHDOG_PID"));
  const long long nUsec = Number(std::getenv("WATCHDOG_USEC"));
  if (m_nSocket >= 0 && nUsec > 0 && (nPid < 0 || nPid == getpid())) {
    m_watchdogEvery = std::chrono::microseconds(nUsec / 2);
    m_nNextPetNs.store(SteadyNanoseconds());
  }
}

CServiceNotifier::~CServiceNotifier() {
  if (m_nSocket >= 0) {
    close(m_nSocket);
  }
}

bool CServiceNotifier::Send(const std::string& strState) const {
  if (m_nSocket < 0) {
    return false;
  }
  for (;;) {
    const ssize_t nSent =
        sendto(m_nSocket, strState.data(), strState.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&m_address), m_nAddressLength);
    if (nSent < 0 && errno == EINTR) {
      continue;
    }
    if (nSent == static_cast<ssize_t>(strState.size())) {
      return true;
    }
    m_nDropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
}

void CServiceNotifier::Reloading() const {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 12 s and 345678901 ns give 12345678.
  Send("RELOADING=1\nMONOTONIC_USEC=" +
       std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000));
}

void CServiceNotifier::PetIfDue() {
  if (m_watchdogEvery.count() == 0) {
    return;
  }
  long long nDue = m_nNextPetNs.load(std::memory_order_relaxed);
  const long long nNow = SteadyNanoseconds();
  if (nNow < nDue) {
    return;
  }
  // Counted from now, not from the time that was missed, so a late call sends one message rather
  // than several to catch up.
  const long long nNext =
      nNow + std::chrono::duration_cast<std::chrono::nanoseconds>(m_watchdogEvery).count();
  if (m_nNextPetNs.compare_exchange_strong(nDue, nNext)) {  // one thread of several sends it
    Send("WATCHDOG=1");
  }
}

std::chrono::steady_clock::time_point CServiceNotifier::NextPet() const {
  if (m_watchdogEvery.count() == 0) {
    return std::chrono::steady_clock::time_point::max();
  }
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(m_nNextPetNs.load(std::memory_order_relaxed)));
}

void CStatusLine::Set(const std::string& strText, Clock::time_point now) {
  if (strText == (m_bWaiting ? m_strWaiting : m_strSent)) {
    return;
  }
  m_strWaiting = strText;
  m_bWaiting = true;
  SendIfDue(now);
}

void CStatusLine::SentWith(const std::string& strText, Clock::time_point now) {
  m_strSent = strText;
  m_lastSent = now;
  m_bWaiting = m_bWaiting && m_strWaiting != strText;
}

void CStatusLine::SendIfDue(Clock::time_point now) {
  if (!m_bWaiting || now < Due()) {
    return;
  }
  m_bWaiting = false;
  if (m_strWaiting == m_strSent) {
    return;  // changed, and changed back within the second
  }
  m_strSent = m_strWaiting;
  m_lastSent = now;
  m_notifier.Send("STATUS=" + m_strSent);
}

CStatusLine::Clock::time_point CStatusLine::Due() const {
  if (!m_bWaiting) {
    return Clock::time_point::max();
  }
  return m_lastSent == Clock::time_point::min() ? m_lastSent : m_lastSent + kEvery;
}

}  // namespace vulfix_scan
