/*
 * Decides what each fanotify mark reports and places it. Find() compares the roots' mounts and
 * keeps the ids of file systems none shows whole; MarkFileSystemOf() takes its event mask from
 * that set, so a set filled later would leave writes in marks already placed. Mark() then adds the
 * writes back, directory by directory.
 */
#include "watch/sources/FileSystemMarks.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "watch/sources/MountTable.h"

namespace vulfix_scan {

// On failure errno is still fstatfs's, and MarkFileSystemOf() reads it right after.
std::string FileSystemIdOf(int nFd) {
  struct statfs fileSystem {};
  if (fstatfs(nFd, &fileSystem) != 0) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(&fileSystem.f_fsid), sizeof(fsid_t));
}

void CSeenInPart::Find(const std::vector<std::string>& vecRoots) {
  std::map<std::string, bool> wholeById;  // by file system: some root's mount shows it whole
  for (const std::string& strRoot : vecRoots) {
    const int nFd = open(strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0) {
      continue;  // a file given, or gone: the watch tells
    }
    const std::string strFsid = FileSystemIdOf(nFd);
    if (!strFsid.empty()) {
      const bool bWhole = ShowsWholeFileSystem(MountIdOf(nFd));
      // One whole view is enough: a bind mount (false) and the file system's own root (true) give
      // true, in either order.
      wholeById[strFsid] = wholeById[strFsid] || bWhole;
    }
    close(nFd);
  }
  for (const auto& [strFsid, bWhole] : wholeById) {
    if (!bWhole) {
      m_ids.insert(strFsid);
    }
  }
}

std::uint64_t CSeenInPart::FileSystemEvents(const std::string& strFsid,
                                            std::uint64_t nTreeEvents) const {
  // With tree events 0b1110 and writes 0b1000, the mark gets 0b0110.
  return m_ids.count(strFsid) != 0 ? nTreeEvents & ~m_nWrites : nTreeEvents;
}

Status CFileSystemMarks::MarkFileSystemOf(int nFd) {
  const std::string strFsid = FileSystemIdOf(nFd);
  if (strFsid.empty()) {
    return Status::FromErrno(errno);
  }
  // This creates an empty entry if there is none, so a refused mark must erase it again: an id
  // found here counts as marked.
  std::vector<MountTop>& vecMounts = m_fileSystems[strFsid];
  const std::uint64_t nMountId = MountIdOf(nFd);
  for (const MountTop& mount : vecMounts) {
    if (mount.nMountId == nMountId) {
      return {};
    }
  }
  const std::uint64_t nEvents = m_seenInPart.FileSystemEvents(strFsid, m_nTreeEvents);
  // A second mount of the same file system only adds its top.
  if (vecMounts.empty() &&
      fanotify_mark(m_nGroup, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, nEvents, nFd, nullptr) != 0) {
    const int nError = errno;
    m_fileSystems.erase(strFsid);
    return Status::FromErrno(nError);
  }
  MountTop top;
  if (const Status found = TopOfMount(nFd, nMountId, top); !found.Ok()) {
    return found;
  }
  vecMounts.push_back(std::move(top));
  return {};
}

Status CSeenInPart::Mark(int nFd, const std::string& strFsid) const {
  if (m_ids.count(strFsid) == 0) {
    return {};
  }
  // Without FAN_EVENT_ON_CHILD the mark would not report writes to the files inside.
  if (fanotify_mark(m_nGroup, FAN_MARK_ADD | FAN_MARK_ONLYDIR, m_nWrites | FAN_EVENT_ON_CHILD, nFd,
                    nullptr) != 0) {
    return Status::FromErrno(errno);
  }
  return {};
}

void CSeenInPart::Unmark(int nFd) const {
  // "." also works on an O_PATH descriptor, which a null path would refuse.
  if (!m_ids.empty()) {
    // ENOENT: no mark there; the ignore mark that follows is what counts.
    fanotify_mark(m_nGroup, FAN_MARK_REMOVE | FAN_MARK_ONLYDIR, m_nWrites | FAN_EVENT_ON_CHILD, nFd,
                  ".");
  }
}

}  // namespace vulfix_scan
