#include "watch/sources/HandlePaths.h"

#include <dirent.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace vulfix_scan {

namespace {

// The path of the directory open on `nFd` when it is longer than the kernel will name in one
// piece: the names of the directories on the way up, each found in its parent's listing by its
// inode, until one whose path can be named.
Status LongPathOf(int nFd, std::string& strPath) {
  std::string strBelow;
  int nAt = openat(nFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (nAt >= 0) {
    std::string strHere;
    const Status named = PathOf(nAt, strHere);
    if (named.Ok() || named.Errno() != ENAMETOOLONG) {
      close(nAt);
      strPath = named.Ok() ? strHere + strBelow : std::string();
      return named;
    }
    struct stat here {};
    const int nUp = openat(nAt, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* pUp = nUp < 0 || fstat(nAt, &here) != 0 ? nullptr : fdopendir(dup(nUp));
    close(nAt);
    nAt = nUp;
    bool bFound = false;
    while (pUp != nullptr && !bFound) {
      const dirent* pEntry = readdir(pUp);
      if (pEntry == nullptr) {
        break;
      }
      bFound = pEntry->d_ino == here.st_ino && std::strcmp(pEntry->d_name, ".") != 0 &&
               std::strcmp(pEntry->d_name, "..") != 0;
      if (bFound) {
        strBelow.insert(0, std::string("/") + pEntry->d_name);
      }
    }
    if (pUp != nullptr) {
      closedir(pUp);
    }
    if (!bFound) {
      if (nAt >= 0) {
        close(nAt);
      }
      return Status::FromErrno(ENOENT);
    }
  }
  return Status::FromErrno(errno);
}

}  // namespace

std::string HandleKey(const void* pFsid, int nType, const unsigned char* pBytes, unsigned nBytes) {
  std::string strKey(static_cast<const char*>(pFsid), sizeof(fsid_t));
  strKey.append(reinterpret_cast<const char*>(&nType), sizeof nType);
  strKey.append(reinterpret_cast<const char*>(pBytes), nBytes);
  return strKey;
}

Status PathOf(int nFd, std::string& strPath) {
  char szLink[32];
  std::snprintf(szLink, sizeof szLink, "/proc/self/fd/%d", nFd);
  strPath.assign(256, '\0');
  for (;;) {
    const ssize_t nLength = readlink(szLink, strPath.data(), strPath.size());
    if (nLength < 0) {
      strPath.clear();
      return Status::FromErrno(errno);
    }
    if (static_cast<std::size_t>(nLength) < strPath.size()) {
      strPath.resize(static_cast<std::size_t>(nLength));
      return {};
    }
    strPath.resize(strPath.size() * 2);
  }
}

Status DirectoryPathOf(int nFd, std::string& strPath) {
  const Status named = PathOf(nFd, strPath);
  return named.Errno() == ENAMETOOLONG ? LongPathOf(nFd, strPath) : named;
}

bool Below(const std::string& strPath, const std::string& strBase, std::string& strRest) {
  if (strPath.compare(0, strBase.size(), strBase) != 0) {
    return false;
  }
  if (strPath.size() == strBase.size()) {
    strRest.clear();
    return true;
  }
  const bool bSlashEnded = !strBase.empty() && strBase.back() == '/';
  if (!bSlashEnded && strPath[strBase.size()] != '/') {
    return false;
  }
  strRest = strPath.substr(strBase.size() + (bSlashEnded ? 0 : 1));
  return true;
}

std::uint64_t MountIdOf(int nFd) {
  struct statx info {};
  if (statx(nFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0 ||
      (info.stx_mask & STATX_MNT_ID) == 0) {
    return 0;
  }
  return info.stx_mnt_id;
}

Status KeyOfDirectory(int nFd, std::string& strKey) {
  struct statfs fileSystem {};
  CHandle handle;
  int nMountId = 0;
  if (fstatfs(nFd, &fileSystem) != 0 ||
      name_to_handle_at(nFd, "", handle.Get(), &nMountId, AT_EMPTY_PATH) != 0) {
    return Status::FromErrno(errno);
  }
  strKey = HandleKey(&fileSystem.f_fsid, handle.Get()->handle_type, handle.Get()->f_handle,
                     handle.Get()->handle_bytes);
  return {};
}

Status TopOfMount(int nFd, std::uint64_t nMountId, MountTop& top) {
  int nTop = openat(nFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (nTop >= 0) {
    const int nUp = openat(nTop, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat here {};
    struct stat up {};
    if (nUp < 0 || MountIdOf(nUp) != nMountId || fstat(nTop, &here) != 0 || fstat(nUp, &up) != 0 ||
        (here.st_ino == up.st_ino && here.st_dev == up.st_dev)) {
      if (nUp >= 0) {
        close(nUp);
      }
      break;
    }
    close(nTop);
    nTop = nUp;
  }
  if (nTop < 0) {
    return Status::FromErrno(errno);
  }
  std::string strTop;
  const Status named = DirectoryPathOf(nTop, strTop);
  close(nTop);
  if (!named.Ok()) {
    return named;
  }
  top = {std::move(strTop), nMountId};
  return {};
}

Status OpenMount(const MountTop& mount, int& nFd) {
  nFd = open(mount.strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nFd < 0) {
    return Status::FromErrno(errno);
  }
  if (MountIdOf(nFd) != mount.nMountId) {
    close(nFd);
    nFd = -1;
    return Status::FromErrno(ESTALE);  // unmounted, and something else there now
  }
  return {};
}

bool Gone(const Status& failure) {
  const int nError = failure.Errno();
  return nError == ESTALE || nError == ENOENT || nError == ENOTDIR || nError == ENOMEM;
}

Status OpenByKey(const std::string& strKey, const FileSystemMounts& fileSystems, int& nFd) {
  nFd = -1;
  constexpr std::size_t kBytesAt = sizeof(fsid_t) + sizeof(int);
  if (strKey.size() < kBytesAt || strKey.size() - kBytesAt > kMaxHandleBytes) {
    return Status::FromErrno(EINVAL);
  }
  const auto itFileSystem = fileSystems.find(strKey.substr(0, sizeof(fsid_t)));
  if (itFileSystem == fileSystems.end()) {
    return Status::FromErrno(ESTALE);  // no longer marked: its marks went with it
  }
  CHandle handle;
  handle.Get()->handle_bytes = static_cast<unsigned>(strKey.size() - kBytesAt);
  std::memcpy(&handle.Get()->handle_type, strKey.data() + sizeof(fsid_t), sizeof(int));
  std::memcpy(handle.Get()->f_handle, strKey.data() + kBytesAt, strKey.size() - kBytesAt);
  Status failure = Status::FromErrno(ESTALE);  // no mount of its file system left
  for (const MountTop& mount : itFileSystem->second) {
    int nMount = -1;
    if (const Status opened = OpenMount(mount, nMount); !opened.Ok()) {
      if (!Gone(opened)) {
        failure = opened;  // a mount still there, and not opened: say why rather than "gone"
      }
      continue;
    }
    nFd = open_by_handle_at(nMount, handle.Get(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int nError = errno;
    close(nMount);
    return nFd >= 0 ? Status() : Status::FromErrno(nError);
  }
  return failure;
}

const CKnownDirectories::Known* CKnownDirectories::Find(const std::string& strKey) const {
  const auto it = m_known.find(strKey);
  return it == m_known.end() ? nullptr : &it->second;
}

void CKnownDirectories::Add(const std::string& strKey, Known known) {
  if (m_known.size() >= m_nMax) {
    m_known.clear();
  }
  m_known.emplace(strKey, std::move(known));
}

void CKnownDirectories::ForgetBelow(const std::string& strPath) {
  std::string strRest;
  for (auto it = m_known.begin(); it != m_known.end();) {
    bool bBelow = Below(it->second.strPath, strPath, strRest);
    for (const std::string& strAlso : it->second.vecAlso) {
      bBelow = bBelow || Below(strAlso, strPath, strRest);
    }
    it = bBelow ? m_known.erase(it) : std::next(it);
  }
}

Status FindDirectory(CHandle& handle, const std::string& strKey,
                     const FileSystemMounts& fileSystems,
                     const std::vector<std::string>& vecWatched, std::string& strFound,
                     std::vector<std::string>& vecAlso, int& nOutside) {
  vecAlso.clear();
  strFound.clear();
  nOutside = -1;
  const auto itFileSystem = fileSystems.find(strKey.substr(0, sizeof(fsid_t)));
  if (itFileSystem == fileSystems.end()) {
    return Status::FromErrno(ESTALE);  // not one marked: a mark removed, events still queued
  }
  std::string strWatched;  // its path through the first mount that shows it where watched
  std::string strShown;    // its path through the last mount that shows it at all
  std::string strPath;
  int nLast = -1;  // the directory opened through the last mount tried
  for (const MountTop& mount : itFileSystem->second) {
    int nMount = -1;
    if (!OpenMount(mount, nMount).Ok()) {
      continue;  // unmounted since, or not to be opened: another mount may show it
    }
    if (nLast >= 0) {
      close(nLast);
    }
    nLast = open_by_handle_at(nMount, handle.Get(), O_PATH | O_CLOEXEC);
    close(nMount);
    if (nLast < 0) {
      if (strWatched.empty()) {
        return Status::FromErrno(errno);
      }
      continue;  // not reached through this mount
    }
    const Status named = DirectoryPathOf(nLast, strPath);
    struct stat status {};
    if (fstat(nLast, &status) == 0 && status.st_nlink == 0) {
      // still in the kernel's cache, its path is no more ("... (deleted)")
      close(nLast);
      return Status::FromErrno(ESTALE);
    }
    if (!named.Ok()) {
      close(nLast);
      return named;
    }
    // A directory a mount does not show is not named below its top: the kernel names it "/".
    std::string strRest;
    if (!Below(strPath, mount.strPath, strRest)) {
      continue;
    }
    strShown = strPath;
    const bool bWatched =
        std::any_of(vecWatched.begin(), vecWatched.end(),
                    [&](const std::string& strBase) { return Below(strPath, strBase, strRest); });
    if (!bWatched) {
      continue;
    }
    if (strWatched.empty()) {
      strWatched = strPath;
    } else if (strPath != strWatched &&
               std::find(vecAlso.begin(), vecAlso.end(), strPath) == vecAlso.end()) {
      vecAlso.push_back(strPath);
    }
  }
  if (strPath.empty()) {
    return Status::FromErrno(ESTALE);  // every mount of its file system is gone: so are its paths
  }
  if (nLast >= 0 && strWatched.empty()) {  // outside by every mount of its file system
    nOutside = nLast;
  } else if (nLast >= 0) {
    close(nLast);
  }
  strFound = strWatched.empty() ? strShown : strWatched;
  return {};
}

void CIgnoreMarks::Add(int nFd, const std::string& strKey, const FileSystemMounts& fileSystems,
                       CKnownDirectories& known) {
  if (!m_bIgnoring || m_ignored.count(strKey) != 0) {
    return;
  }
  if (m_ignored.size() >= m_nMax) {
    RemoveOldest(fileSystems, known);
  }
  m_order.push_back(strKey);
  m_ignored.emplace(strKey, std::prev(m_order.end()));
  if (fanotify_mark(m_nGroup,
                    FAN_MARK_ADD | FAN_MARK_IGNORE_SURV | FAN_MARK_EVICTABLE | FAN_MARK_ONLYDIR,
                    m_nEvents, nFd, ".") != 0) {
    const int nError = errno;
    m_ignored.erase(strKey);
    m_order.pop_back();
    // EINVAL: a kernel before 6.0. ENOENT: the directory went meanwhile, and its events with it.
    // Else refused for want of room (ENOSPC: the limit of marks, which the watch's own need
    // more) or memory: said once. Either way every event is looked at from now on.
    m_bIgnoring = nError == ENOENT;
    if (nError != EINVAL && nError != ENOENT && m_failure.Ok()) {
      m_failure = Status::FromErrno(
          nError, "cannot ignore the events of directories outside those watched any more");
    }
  }
  m_nCount.store(m_ignored.size(), std::memory_order_relaxed);
}

void CIgnoreMarks::Removed(int nResult) {
  // ENOENT: the kernel evicted the mark already, with its inode.
  if (nResult != 0 && errno != ENOENT && m_failure.Ok()) {
    m_failure = Status::FromErrno(errno, "cannot remove an ignore mark");
  }
}

Status CIgnoreMarks::TakeFailure() {
  Status failure;
  std::swap(failure, m_failure);
  return failure;
}

void CIgnoreMarks::Remove(int nFd, const std::string& strKey) {
  if (const auto it = m_ignored.find(strKey); it != m_ignored.end()) {
    Removed(fanotify_mark(m_nGroup, FAN_MARK_REMOVE | FAN_MARK_IGNORE | FAN_MARK_ONLYDIR, m_nEvents,
                          nFd, nullptr));
    m_order.erase(it->second);
    m_ignored.erase(it);
    m_nCount.store(m_ignored.size(), std::memory_order_relaxed);
  }
}

void CIgnoreMarks::RemoveOldest(const FileSystemMounts& fileSystems, CKnownDirectories& known) {
  const std::string& strKey = m_order.front();
  int nFd = -1;
  if (const Status opened = OpenByKey(strKey, fileSystems, nFd); opened.Ok()) {
    Removed(fanotify_mark(m_nGroup, FAN_MARK_REMOVE | FAN_MARK_IGNORE | FAN_MARK_ONLYDIR, m_nEvents,
                          nFd, "."));
    close(nFd);
  } else if (!Gone(opened) && m_failure.Ok()) {  // gone: its mark went with it
    m_failure = opened.Within("cannot remove an ignore mark");
  }
  known.Forget(strKey);
  m_ignored.erase(strKey);
  m_order.pop_front();
  m_nCount.store(m_ignored.size(), std::memory_order_relaxed);
}

void CIgnoreMarks::Clear(const FileSystemMounts& fileSystems, CKnownDirectories& known) {
  while (!m_order.empty()) {
    RemoveOldest(fileSystems, known);
  }
}

}  // namespace vulfix_scan
