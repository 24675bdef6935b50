// The file systems a fanotify group has marked, the mounts it opens their handles through, and
// what it hears of the writes in a tree that is only a part of its file system as the watch sees
// it (a container's volume: a bind mount of a folder, the rest of the file system the host's and
// out of sight).
#ifndef MORVILVULFIX_SCAN_WATCH_SOURCES_FILESYSTEMMARKS_H_
#define MORVILVULFIX_SCAN_WATCH_SOURCES_FILESYSTEMMARKS_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Status.h"
#include "watch/sources/HandlePaths.h"

namespace vulfix_scan {

// The file systems that no root's mount shows whole, found once at the start. Such a file system
// is marked for its entries made, moved and removed and their modes, as any is, but not for its
// writes: the host writes all over it, out of sight, in more directories than the kernel can be
// told to ignore (past its cache of them, each write costs a look-up and a mark). Each directory
// watched there has a mark of its own for the writes of its files instead, whichever mount they
// come through (the host's, another container's sharing the volume), and a write elsewhere on the
// file system is never reported at all. A mark of the volume's mount would not do: it hears only
// the writes made through that mount. Immutable once found: any thread may use it.
class CSeenInPart {
 public:
  // `nGroup`: the fanotify group; `nWrites`: the events of a write (FAN_CLOSE_WRITE, and
  // FAN_MODIFY when contents are watched).
  CSeenInPart(int nGroup, std::uint64_t nWrites) : m_nGroup(nGroup), m_nWrites(nWrites) {}

  // Finds, of the directories `vecRoots` (those that can be opened), the file systems no root's
  // mount shows whole. Before any is marked, and before the source is shared.
  void Find(const std::vector<std::string>& vecRoots);
  // Whether any file system is seen in part: then every directory watched needs Mark().
  bool Any() const { return !m_ids.empty(); }
  // Of `nTreeEvents`, what the mark of the file system of id `strFsid` reports.
  std::uint64_t FileSystemEvents(const std::string& strFsid, std::uint64_t nTreeEvents) const;

  // Marks the directory open on `nFd`, on the file system of id `strFsid` (the first bytes of a
  // HandleKey()), for the writes of its files if that is seen in part (ENOSPC: the limit of
  // marks).
  Status Mark(int nFd, const std::string& strFsid) const;
  // Removes that mark from a directory found outside every root (moved out), where it has one.
  void Unmark(int nFd) const;

 private:
  const int m_nGroup;
  const std::uint64_t m_nWrites;
  std::set<std::string> m_ids;  // the file systems' ids (fsid_t's bytes)
};

// Each file system marked once, and the top of each mount of it in use kept to open handles by.
// Not thread-safe.
class CFileSystemMarks {
 public:
  // `nGroup`: the fanotify group; `nTreeEvents`: what a file system's mark reports, but where
  // `seenInPart` (which must outlive this) says less.
  CFileSystemMarks(int nGroup, std::uint64_t nTreeEvents, const CSeenInPart& seenInPart)
      : m_nGroup(nGroup), m_nTreeEvents(nTreeEvents), m_seenInPart(seenInPart) {}

  // Marks the file system `nFd` lies on, once, and keeps the path of the top of its mount to
  // open its handles by.
  Status MarkFileSystemOf(int nFd);
  // By file system id: a directory of each mount of it in use.
  const FileSystemMounts& Mounts() const { return m_fileSystems; }

 private:
  const int m_nGroup;
  const std::uint64_t m_nTreeEvents;
  const CSeenInPart& m_seenInPart;
  FileSystemMounts m_fileSystems;
};

// The id (its fsid_t's bytes) of the file system the descriptor `nFd` is open on, or "".
std::string FileSystemIdOf(int nFd);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SOURCES_FILESYSTEMMARKS_H_
