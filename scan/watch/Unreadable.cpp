/*
 * Remembers which paths have been warned of and which were denied, so that a path is logged once
 * and a change of mode can be compared with what was known before. Warn() fills both sets,
 * ModeChanged() updates them, and the mutex guards them; the starvation count and errno are
 * atomics apart from it.
 */
#include "watch/Unreadable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "report/Messages.h"
#include "report/TextForms.h"

namespace vulfix_scan {

void CUnreadable::Warn(const std::string& strPath, const Status& why) {
  {
    CMutexLock lock(m_mutex);
    // Recorded before the check for a repeat, so that a path already warned of for another reason
    // is still remembered as denied.
    if (why.Errno() == EACCES) {
      m_denied.insert(strPath);
    }
    if (!m_warned.insert(strPath).second) {
      return;
    }
  }
  std::string strShown;
  AppendEscaped(strShown, strPath);
  Log(LogLevel::kWarning, "unreadable", strShown + ": " + why.Why(), {{"path", strShown}});
}

void CUnreadable::Starved(const std::string&, int nErrno) {
  int nNone = 0;
  // Swaps only while the stored value is 0, so the first errno stays whatever later calls bring.
  m_nStarvedErrno.compare_exchange_strong(nNone, nErrno);
  ++m_nStarved;
}

CUnreadable::Seen CUnreadable::ModeChanged(const std::string& strPath) {
  // As the walk would find it: listed and entered, with this process's effective ids.
  const bool bReadable = faccessat(AT_FDCWD, strPath.c_str(), R_OK | X_OK, AT_EACCESS) == 0;
  // Saved at once, before the lock or the sets can change errno; it has a meaning only when the
  // check failed.
  const int nWhy = errno;
  bool bDenied = false;
  {
    CMutexLock lock(m_mutex);
    bDenied = m_denied.count(strPath) != 0;
    if (bReadable && bDenied) {
      m_denied.erase(strPath);
      m_warned.erase(strPath);  // should it become unreadable again, it is said again
    } else if (!bReadable && nWhy == EACCES && !bDenied) {
      m_denied.insert(strPath);
    }
  }
  // `bDenied` is still the state before the update above. Readable and not denied, or unreadable
  // and denied, is no change; a failure such as ENOENT says nothing about permission and is passed
  // over too.
  if (bReadable == !bDenied || (!bReadable && nWhy != EACCES)) {
    return Seen::kAsItWas;
  }
  if (bReadable) {
    return Seen::kReadableNow;
  }
  // Called after the lock is released, since Warn() takes the same mutex.
  Warn(strPath, Status::FromErrno(EACCES));
  return Seen::kDeniedNow;
}

}  // namespace vulfix_scan
