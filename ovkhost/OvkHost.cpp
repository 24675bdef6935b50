#include "ovkhost/OvkHost.h"

#include <utility>

namespace ovk {

CMutexUtil::CMutexUtil() = default;
CMutexUtil::~CMutexUtil() = default;

void CMutexUtil::lock() {
  m_mutex.lock();
}
void CMutexUtil::unlock() {
  m_mutex.unlock();
}

CMutexLockUtil::CMutexLockUtil(CMutexUtil* pMutex) : m_pMutex(pMutex) {
  m_pMutex->lock();
}
CMutexLockUtil::~CMutexLockUtil() {
  m_pMutex->unlock();
}

CFileInfo::CFileInfo(const std::string& strPath) : m_strPath(strPath) {}
CFileInfo::~CFileInfo() = default;

std::string CFileInfo::fileName() {
  const std::string::size_type nSlash = m_strPath.rfind('/');
  if (nSlash == std::string::npos) {
    return m_strPath;
  }
  return m_strPath.substr(nSlash + 1);
}

bool CStringUtil::stringContains(const std::string& strHaystack, const std::string& strNeedle) {
  return strHaystack.find(strNeedle) != std::string::npos;
}

}  // namespace ovk
