// What the watch's walks could not read, and why: a directory the process may not list (no
// fault, and walked once its mode lets it), or descriptors and memory run out (a fault).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "report/Messages.h"
#include "watch/Reconciler.h"

namespace vulfix_scan {

// An entry a walk could not read (a directory the process may not list, say): said once for its
// path, however often it is walked, and no fault of the watch, which goes on without it.
void CReconciler::Warn(const std::string& strPath, const Status& why) {
  {
    CMutexLock lock(m_warnedMutex);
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

bool CReconciler::PermissionsChanged(const std::string& strPath, std::size_t nRoot) {
  // As the walk would find it: listed and entered, with this process's effective ids.
  const bool bReadable = faccessat(AT_FDCWD, strPath.c_str(), R_OK | X_OK, AT_EACCESS) == 0;
  const int nWhy = errno;
  bool bDenied = false;
  {
    CMutexLock lock(m_warnedMutex);
    bDenied = m_denied.count(strPath) != 0;
    if (bReadable && bDenied) {
      m_denied.erase(strPath);
      m_warned.erase(strPath);  // should it become unreadable again, it is said again
    } else if (!bReadable && nWhy == EACCES && !bDenied) {
      m_denied.insert(strPath);
    }
  }
  if (bReadable == !bDenied || (!bReadable && nWhy != EACCES)) {
    return false;  // what a walk sees of it is as it was
  }
  if (bReadable) {
    // Walked as its root's walk would walk it now, watched, and what it holds reported.
    m_watches.Unwatch(strPath);
    WalkPath(strPath, nRoot, true, WalkPurpose::kAppeared);
    return true;
  }
  // What this process may no longer list is withdrawn, as a scan by it would no longer print
  // it; the directory itself stays, and is answered once quiet. Its parent's watch tells when
  // it can be read again; a root has none above it, and keeps its own watches for that.
  if (strPath != m_roots.Walked(nRoot)) {
    m_watches.Unwatch(strPath);
  }
  WithdrawBelow(strPath);
  Warn(strPath, Status::FromErrno(EACCES));
  return false;
}

// Counted, and said once at the end with the count (the watch's own limits, not the tree's).
void CReconciler::Starved(const std::string&, int nErrno) {
  int nNone = 0;
  m_nStarvedErrno.compare_exchange_strong(nNone, nErrno);
  ++m_nStarved;
}

}  // namespace vulfix_scan
