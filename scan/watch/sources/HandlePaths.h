// Directories as fanotify names them: by a file system's id and a file handle. What a handle is
// turned into (the path of the directory it names, through a mount of its file system), and the
// paths already found, kept by handle.
#ifndef MORVILVULFIX_SCAN_WATCH_SOURCES_HANDLEPATHS_H_
#define MORVILVULFIX_SCAN_WATCH_SOURCES_HANDLEPATHS_H_

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "Status.h"

namespace vulfix_scan {

// The largest file handle the kernel gives (MAX_HANDLE_SZ).
constexpr unsigned kMaxHandleBytes = 128;

// Room for a file handle of any size.
class CHandle {
 public:
  CHandle() { Get()->handle_bytes = kMaxHandleBytes; }
  file_handle* Get() { return reinterpret_cast<file_handle*>(m_storage); }

 private:
  alignas(file_handle) unsigned char m_storage[sizeof(file_handle) + kMaxHandleBytes] = {};
};

// A file system's id, its handle's type and its bytes, in one text: how handles are compared.
std::string HandleKey(const void* pFsid, int nType, const unsigned char* pBytes, unsigned nBytes);

// Sets `strKey` to the HandleKey() of the directory open on `nFd`.
Status KeyOfDirectory(int nFd, std::string& strKey);

// Sets `strPath` to the path of what `nFd` is open on.
Status PathOf(int nFd, std::string& strPath);
// Sets `strPath` to the path of the directory open on `nFd`, however long (longer than the
// kernel names in one piece, it is found name by name on the way up).
Status DirectoryPathOf(int nFd, std::string& strPath);

// Whether `strPath` is `strBase` or lies below it; sets `strRest` to what follows it, without
// the '/' between them.
bool Below(const std::string& strPath, const std::string& strBase, std::string& strRest);

// The id of the mount `nFd` lies on, or 0.
std::uint64_t MountIdOf(int nFd);

// A mount of a file system marked: the path of its top, and its id.
struct MountTop {
  std::string strPath;
  std::uint64_t nMountId;
};

// The top of the mount the directory open on `nFd` lies on (`nMountId`), so that the directory
// itself is not held open: a directory open here would be told removed only once closed; sets
// `top` to it.
Status TopOfMount(int nFd, std::uint64_t nMountId, MountTop& top);

// Opens the top of the mount `mount` into `nFd`; a failure says ESTALE when another mount is
// there now, and ENOENT when nothing is (both: unmounted). Held only while a handle is opened by
// it: a descriptor kept in a mount would keep it from being unmounted.
Status OpenMount(const MountTop& mount, int& nFd);

// The mounts of each file system marked, by its id: a directory of each mount of it in use, to
// open handles by.
using FileSystemMounts = std::unordered_map<std::string, std::vector<MountTop>>;

// Opens the directory whose HandleKey() is `strKey` (O_PATH) through a mount of its file system
// in `fileSystems` into `nFd`. A failure says ESTALE when the directory is gone (removed, or its
// file system no longer marked or mounted anywhere: see Gone()), EINVAL for a text that is no
// key, and otherwise what kept it from being opened (EMFILE, say).
Status OpenByKey(const std::string& strKey, const FileSystemMounts& fileSystems, int& nFd);

// Whether a failure of OpenByKey() or FindDirectory() says the directory is no more, and its
// marks with it: ESTALE, ENOENT or ENOTDIR, or ENOMEM, which the kernel says for a directory
// removed so lately that its inode is still cached but its parent can no longer be found (its
// small allocations do not fail otherwise).
bool Gone(const Status& failure);

// The directories' paths found from their handles, by HandleKey(); forgotten all at once when
// full. Not thread-safe.
class CKnownDirectories {
 public:
  // A directory's path, and where else a mount of its file system under a directory watched
  // shows it (a bind mount).
  struct Known {
    std::string strPath;
    std::vector<std::string> vecAlso;
  };

  // The most kept: past them, all are forgotten at once. A directory's move forgets the paths at
  // and below where it was.
  static constexpr std::size_t kMax = 4096;

  explicit CKnownDirectories(std::size_t nMax = kMax) : m_nMax(nMax) {}

  // The directory of `strKey`, or null.
  const Known* Find(const std::string& strKey) const;
  void Add(const std::string& strKey, Known known);
  void Forget(const std::string& strKey) { m_known.erase(strKey); }
  void Clear() { m_known.clear(); }
  // Forgets the paths of the directory that was at `strPath` and of those below it: it moved.
  void ForgetBelow(const std::string& strPath);

 private:
  std::size_t m_nMax;
  std::unordered_map<std::string, Known> m_known;
};

// The directory `handle` names, on the file system of `strKey` (HandleKey()), found through every
// mount of it in `fileSystems`: one mount may show it where it is watched, and another (a bind
// mount) somewhere else that is watched as well. A path is watched when it lies at or below one of
// `vecWatched`. Sets `strFound` to its path through the first mount that shows it where watched,
// with where else it is watched in `vecAlso`; or, outside every path watched, to its path, with
// `nOutside` the directory open (O_PATH) for the caller to close. A directory that no mount shows
// (one outside the part of its file system a bind mount shows, as a container sees its volumes:
// the kernel opens it, and names it "/") is outside every path watched and above none: `strFound`
// is then left empty, with `nOutside` set. A failure says ESTALE (or ENOMEM, a directory removed
// so lately that its inode is still cached) when it is gone.
Status FindDirectory(CHandle& handle, const std::string& strKey,
                     const FileSystemMounts& fileSystems,
                     const std::vector<std::string>& vecWatched, std::string& strFound,
                     std::vector<std::string>& vecAlso, int& nOutside);

// The directories whose events the kernel of a fanotify group is told to drop: an ignore mark that
// does not hold the directory's inode (FAN_MARK_IGNORE and FAN_MARK_EVICTABLE, Linux 6.0 and
// later), by HandleKey(), oldest first: directories outside every one watched, and above none.
// At most nMax: past them, the oldest mark is removed for each new one (a directory removed
// meanwhile is not told, its parent ignored too). Not thread-safe: their count is published to an
// atomic of the caller's, for a thread that does not hold the caller's lock to look at.
class CIgnoreMarks {
 public:
  // `nGroup`: the fanotify group; `nEvents`: what an ignore mark drops; `nCount`: where their
  // count is published.
  static constexpr std::size_t kMax = 4096;

  CIgnoreMarks(int nGroup, std::uint64_t nEvents, std::atomic<std::size_t>& nCount,
               std::size_t nMax = kMax)
      : m_nGroup(nGroup), m_nEvents(nEvents), m_nMax(nMax), m_nCount(nCount) {}
  // Ignores the directory open on `nFd`, whose key is `strKey`, unless it is already, or the
  // kernel has refused an ignore mark before (a refusal but a kernel's without them is kept for
  // TakeFailure()). A mark removed for room forgets its directory's path in `known`.
  void Add(int nFd, const std::string& strKey, const FileSystemMounts& fileSystems,
           CKnownDirectories& known);
  // Stops ignoring the directory open on `nFd`, whose key is `strKey`, if it is.
  void Remove(int nFd, const std::string& strKey);
  // Removes every ignore mark: the kernel reports those directories' events again, and the next
  // of them finds its path afresh, and may ignore it again.
  void Clear(const FileSystemMounts& fileSystems, CKnownDirectories& known);
  // The first mark the kernel refused to add or remove since the last call, once; ok otherwise.
  Status TakeFailure();

 private:
  void RemoveOldest(const FileSystemMounts& fileSystems, CKnownDirectories& known);
  // Keeps the failure of a removal that returned `nResult`, unless the mark was gone already.
  void Removed(int nResult);

  const int m_nGroup;
  const std::uint64_t m_nEvents;
  const std::size_t m_nMax;
  // Oldest first, and where each stands in that order.
  std::list<std::string> m_order;
  std::unordered_map<std::string, std::list<std::string>::iterator> m_ignored;
  std::atomic<std::size_t>& m_nCount;
  bool m_bIgnoring = true;  // false once the kernel refuses it
  Status m_failure;         // of an addition or a removal, until told
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SOURCES_HANDLEPATHS_H_
