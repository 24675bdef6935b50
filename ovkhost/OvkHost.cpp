#include "ovkhost/OvkHost.h"

#include <utility>

namespace ovk {

namespace {

constexpr unsigned kSpinsBeforeSleep = 8000;
constexpr unsigned kPausesAfterRelease = 160;

}  // namespace

// A futex mutex that a waiter first tries for a while before it sleeps, since the plug-in holds
// it for about a microsecond, far less than a sleep and a wake-up cost. A releaser that sees
// waiters pauses before its next call may take the mutex straight back, which would otherwise
// starve them.
CMutexUtil::CMutexUtil() {
  pthread_mutex_init(&m_mutex, nullptr);
}

CMutexUtil::~CMutexUtil() {
  pthread_mutex_destroy(&m_mutex);
}

void CMutexUtil::lock() {
  if (pthread_mutex_trylock(&m_mutex) == 0) {
    return;
  }
  m_nWaiting.fetch_add(1, std::memory_order_relaxed);
  bool bLocked = false;
  for (unsigned nSpins = 0; nSpins < kSpinsBeforeSleep && !bLocked; ++nSpins) {
    __builtin_ia32_pause();
    bLocked = pthread_mutex_trylock(&m_mutex) == 0;
  }
  if (!bLocked) {
    pthread_mutex_lock(&m_mutex);  // sleeps until a release wakes it
  }
  m_nWaiting.fetch_sub(1, std::memory_order_relaxed);
}

void CMutexUtil::unlock() {
  pthread_mutex_unlock(&m_mutex);
  if (m_nWaiting.load(std::memory_order_relaxed) != 0) {
    // Leave a waiter the time to take it, rather than taking it straight back on the next call.
    for (unsigned n = 0; n < kPausesAfterRelease; ++n) {
      __builtin_ia32_pause();
    }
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
