/*
 * Asks the event source for a watch on each directory and records in m_watches which paths each
 * watch stands for. Add() serves the walk and, through WatchRoot(), a root opened here; both send
 * refusals to Failed(). Find() turns a watch back into its paths, and Unwatch() ends those of a
 * whole tree. The set is guarded by m_mutex, the message about the limit by a lock of its own.
 */
#include "watch/DirectoryWatches.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vulfix_scan {

void CDirectoryWatches::Add(const std::string& strPath, int nFd, std::size_t nRoot, bool bRoot) {
  int nWatch = -1;
  const Status watched = m_pSource->Watch(nFd, strPath, bRoot, nWatch);
  if (watched.Ok() && nWatch == IEventSource::kCovered) {
    return;
  }
  if (!watched.Ok()) {
    Failed(strPath, watched);
    return;
  }
  CMutexLock lock(m_mutex);
  // The argument is worked out before the new name goes in, so it judges the names recorded
  // earlier.
  m_watches.Add(nWatch, {strPath, nRoot, bRoot}, StillReachedElsewhere(nWatch, strPath, nFd));
}

void CDirectoryWatches::WatchRoot(const std::string& strRoot, std::size_t nRoot) {
  const int nFd = open(strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nFd < 0) {
    Failed(strRoot, Status::FromErrno(errno));
    return;
  }
  Add(strRoot, nFd, nRoot, true);
  close(nFd);
}

bool CDirectoryWatches::StillReachedElsewhere(int nWatch, const std::string& strPath, int nFd) {
  const std::vector<CWatchSet::Directory> vecNames = m_watches.Find(nWatch);
  // No earlier name, or just this one, is settled without a system call.
  if (vecNames.empty() || (vecNames.size() == 1 && vecNames[0].strPath == strPath)) {
    return false;
  }
  struct stat here {};
  if (fstat(nFd, &here) != 0) {
    return false;
  }
  for (const CWatchSet::Directory& name : vecNames) {
    struct stat there {};
    // Inode numbers are unique only within one device, so both must match. If /a was renamed to
    // /b, stat of /a fails and the old name is stale; if both still lead to the same directory,
    // both stay.
    if (name.strPath != strPath && stat(name.strPath.c_str(), &there) == 0 &&
        there.st_dev == here.st_dev && there.st_ino == here.st_ino) {
      return true;
    }
  }
  return false;
}

int CDirectoryWatches::WatchAt(const std::string& strPath) {
  CMutexLock lock(m_mutex);
  return m_watches.WatchAt(strPath);
}

void CDirectoryWatches::Unwatch(const std::string& strPath) {
  CMutexLock lock(m_mutex);
  for (const int nWatch : m_watches.RemoveTree(strPath)) {
    m_pSource->Unwatch(nWatch);
  }
}

std::vector<CWatchSet::Directory> CDirectoryWatches::Find(int nWatch, bool bForget) {
  CMutexLock lock(m_mutex);
  std::vector<CWatchSet::Directory> vecNames = m_watches.Find(nWatch);
  if (bForget) {
    m_watches.Forget(nWatch);
  }
  return vecNames;
}

std::size_t CDirectoryWatches::Size() {
  CMutexLock lock(m_mutex);
  return m_watches.Size();
}

void CDirectoryWatches::Failed(const std::string& strPath, const Status& why, bool bDocument) {
  m_bError = true;
  if (why.Errno() == ENOSPC) {
    ++m_nRefusedByLimit;
    CMutexLock lock(m_failedMutex);
    // Tested and set under one lock, so of several threads that reach the limit together one
    // speaks, while each refusal is counted.
    if (!m_bLimitReported) {
      const WatchLimit limit = bDocument ? kInotifyWatches : m_pSource->Limit();
      m_say(strPath + ": cannot watch: the limit of " + limit.pszCounted + " is reached; raise " +
            limit.pszSetting + " (sysctl) and start again; watching the rest");
      m_bLimitReported = true;
    }
    return;
  }
  m_say(strPath + ": cannot watch: " + why.Why());
}

}  // namespace vulfix_scan
