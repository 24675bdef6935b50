#include "ovkhost/OvkHost.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <utility>

namespace ovk {

// A ticket lock: threads take the mutex in the order they asked for it, so none waits behind
// more than the others already waiting. The plug-in holds it for a microsecond or so, so a
// waiter first spins; past that it sleeps on the ticket counter until a release wakes it.
CMutexUtil::CMutexUtil() = default;
CMutexUtil::~CMutexUtil() = default;

namespace {

constexpr unsigned kSpinsBeforeSleep = 2048;

void WaitWhileEquals(std::atomic<std::uint32_t>& value, std::uint32_t nSeen) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value), FUTEX_WAIT_PRIVATE, nSeen, nullptr,
          nullptr, 0);
}

void WakeAll(std::atomic<std::uint32_t>& value) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

}  // namespace

void CMutexUtil::lock() {
  const std::uint32_t nTicket = m_nNextTicket.fetch_add(1, std::memory_order_relaxed);
  for (unsigned nSpins = 0; nSpins < kSpinsBeforeSleep; ++nSpins) {
    if (m_nNowServing.load(std::memory_order_acquire) == nTicket) {
      return;
    }
    __builtin_ia32_pause();
  }
  for (;;) {
    const std::uint32_t nServing = m_nNowServing.load(std::memory_order_seq_cst);
    if (nServing == nTicket) {
      return;
    }
    m_nSleepers.fetch_add(1, std::memory_order_seq_cst);
    WaitWhileEquals(m_nNowServing, nServing);  // returns at once if the counter has moved on
    m_nSleepers.fetch_sub(1, std::memory_order_relaxed);
  }
}

void CMutexUtil::unlock() {
  m_nNowServing.fetch_add(1, std::memory_order_seq_cst);
  if (m_nSleepers.load(std::memory_order_seq_cst) != 0) {
    WakeAll(m_nNowServing);  // each sleeper looks whether its ticket has come up
  }
}

CMutexLockUtil::CMutexLockUtil(CMutexUtil* pMutex) : m_pMutex(pMutex) {
  m_pMutex->lock();
}
CMutexLockUtil::~CMutexLockUtil() {
  m_pMutex->unlock();
}

namespace {

// The text after the last '/', or all of it.
std::string FileNameOf(const std::string& strPath) {
  const std::string::size_type nSlash = strPath.rfind('/');
  return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

}  // namespace

CFileInfo::CFileInfo(const std::string& strPath) : m_strFileName(FileNameOf(strPath)) {}
CFileInfo::~CFileInfo() = default;

std::string CFileInfo::fileName() {
  return m_strFileName;
}

bool CStringUtil::stringContains(const std::string& strHaystack, const std::string& strNeedle) {
  return strHaystack.find(strNeedle) != std::string::npos;
}

}  // namespace ovk
