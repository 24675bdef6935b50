// The process's mount table, followed: /proc/self/mountinfo polls with POLLPRI whenever a mount
// is made or unmade in its mount namespace.
#ifndef MORVILVULFIX_SCAN_WATCH_SOURCES_MOUNTTABLE_H_
#define MORVILVULFIX_SCAN_WATCH_SOURCES_MOUNTTABLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "Status.h"

namespace vulfix_scan {

struct MountEntry {
  std::uint64_t nId;     // the mount's id, never used again while it is mounted
  std::string strPoint;  // where it is mounted, its escapes undone
  std::string strRoot;   // the part of its file system it shows ("/": all of it), the same way
};

// The mounts of a mountinfo text ("36 35 98:0 /mnt1 /mnt/parent rw,noatime ..."), lines that are
// not one left out.
std::vector<MountEntry> ParseMountInfo(const std::string& strText);

// The mount points where a mount was made or unmade between `before` and `after` (a mount
// replaced by another at the same point counts), each once, in the order of `after` then of
// `before`.
std::vector<std::string> ChangedMountPoints(const std::vector<MountEntry>& before,
                                            const std::vector<MountEntry>& after);

// The mount points listed in /proc/self/mountinfo now.
std::vector<std::string> MountPoints();

// Whether the mount `nMountId` shows the whole of its file system, as /proc/self/mountinfo says
// now; true when it cannot say (a mount gone, a table that cannot be read).
bool ShowsWholeFileSystem(std::uint64_t nMountId);

// Not thread-safe.
class CMountTable {
 public:
  CMountTable() = default;
  ~CMountTable();
  CMountTable(const CMountTable&) = delete;
  CMountTable& operator=(const CMountTable&) = delete;

  // Opens /proc/self/mountinfo and reads it; a failure says why it cannot.
  Status Open();
  // A descriptor that polls POLLPRI once the table changed; -1 before Open().
  int Fd() const { return m_nFd; }
  // Reads the table again: the mount points made or unmade since the last read.
  std::vector<std::string> ReadChanges();

 private:
  // The table as it reads now; false when it cannot be read.
  bool Read(std::vector<MountEntry>& vecEntries) const;

  int m_nFd = -1;
  std::vector<MountEntry> m_entries;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SOURCES_MOUNTTABLE_H_
