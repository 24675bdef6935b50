#include "watch/FanotifySource.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Fatal.h"
#include "ThreadSafety.h"
#include "report/Messages.h"
#include "watch/MountTable.h"

namespace vulfix_scan {

namespace {

// What the mark of a file system reports: every entry made, moved or removed, every file closed
// after writing and every change of mode or owner, directories' too.
constexpr std::uint64_t kTreeEvents = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO |
                                      FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_ONDIR;
// With bContent, what also changes a file's size: a write without a close, a truncation.
constexpr std::uint64_t kContentEvents = FAN_MODIFY;
// What the mark of a watched directory itself reports: its own removal or move.
constexpr std::uint64_t kSelfEvents = FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR;
// The directories' paths kept, found by their handles; forgotten all at once when full. A
// directory's move forgets the paths at and below where it was.
constexpr std::size_t kMaxKnownDirectories = 4096;
// Directories outside every one watched, and above none, whose events the kernel is told to
// drop: an ignore mark that does not hold the directory's inode (FAN_MARK_IGNORE and
// FAN_MARK_EVICTABLE, Linux 6.0 and later). At most this many: past them, the oldest mark is
// removed for each new one (a directory removed meanwhile is not told, its parent ignored too).
constexpr std::size_t kMaxIgnoredDirectories = 4096;
// The most bytes of events read off the kernel's queue and not yet handled: past them, events
// are dropped and told as an overflow. The kernel's own queue is short (16,384 events by
// default) and takes every event on the file system, so that a thread empties it at once.
constexpr std::size_t kMaxPendingBytes = 32u << 20;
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
std::string HandleKey(const void* pFsid, int nType, const unsigned char* pBytes, unsigned nBytes) {
  std::string strKey(static_cast<const char*>(pFsid), sizeof(fsid_t));
  strKey.append(reinterpret_cast<const char*>(&nType), sizeof nType);
  strKey.append(reinterpret_cast<const char*>(pBytes), nBytes);
  return strKey;
}

// The path of what `nFd` is open on, or "" with errno set.
std::string PathOf(int nFd) {
  char szLink[32];
  std::snprintf(szLink, sizeof szLink, "/proc/self/fd/%d", nFd);
  std::string strPath(256, '\0');
  for (;;) {
    const ssize_t nLength = readlink(szLink, strPath.data(), strPath.size());
    if (nLength < 0) {
      return "";
    }
    if (static_cast<std::size_t>(nLength) < strPath.size()) {
      strPath.resize(static_cast<std::size_t>(nLength));
      return strPath;
    }
    strPath.resize(strPath.size() * 2);
  }
}

// The path of the directory open on `nFd` when it is longer than the kernel will name in one
// piece: the names of the directories on the way up, each found in its parent's listing by its
// inode, until one whose path can be named. "" with errno set when one cannot be found.
std::string LongPathOf(int nFd) {
  std::string strBelow;
  int nAt = openat(nFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (nAt >= 0) {
    std::string strHere = PathOf(nAt);
    if (!strHere.empty() || errno != ENAMETOOLONG) {
      close(nAt);
      return strHere.empty() ? strHere : strHere + strBelow;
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
      errno = ENOENT;
      return "";
    }
  }
  return "";
}

// The path of the directory open on `nFd`, however long, or "" with errno set.
std::string DirectoryPathOf(int nFd) {
  std::string strPath = PathOf(nFd);
  return strPath.empty() && errno == ENAMETOOLONG ? LongPathOf(nFd) : strPath;
}

// Whether `strPath` is `strBase` or lies below it; sets `strRest` to what follows it, without
// the '/' between them.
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

// The most pidfds held open for events read and not yet handled: each event the kernel queues
// comes with one, and a reader that runs ahead of the loop (a walk of a large tree, a storm of
// work elsewhere) would otherwise run out of descriptors. Past them, and for every event that
// names no writer, the pidfd is closed as soon as it is read, and the writer is unknown.
// At most a quarter of the descriptors the process may have.
constexpr int kMaxHeldPidFds = 256;
constexpr std::uint64_t kWriterEvents = FAN_CLOSE_WRITE | FAN_MOVED_TO;
// The fewest bytes an event with a directory's handle, a name and a pidfd takes, and room for the
// largest (a handle of MAX_HANDLE_SZ and a name of NAME_MAX).
constexpr std::size_t kSmallestEventBytes = 64;
constexpr std::size_t kLargestEventBytes = 1024;

int MaxHeldPidFds() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxHeldPidFds;
  }
  return static_cast<int>(std::min<rlim_t>(kMaxHeldPidFds, limit.rlim_cur / 4));
}

// The first of an event's info records, from `pAt` to `pEnd`, that `wanted` takes, with its
// header in `info`; null when none does or the records are malformed.
template <typename Char, typename Wanted>
Char* FindInfo(Char* pAt, Char* pEnd, fanotify_event_info_header& info, Wanted wanted) {
  while (pEnd - pAt >= static_cast<std::ptrdiff_t>(sizeof info)) {
    std::memcpy(&info, pAt, sizeof info);
    if (info.len < sizeof info || info.len > pEnd - pAt) {
      return nullptr;
    }
    if (wanted(info)) {
      return pAt;
    }
    pAt += info.len;
  }
  return nullptr;
}

bool IsPidFdRecord(const fanotify_event_info_header& info) {
  return info.info_type == FAN_EVENT_INFO_TYPE_PIDFD &&
         info.len >= sizeof(fanotify_event_info_pidfd);
}

// Calls `each` with the mask of every event in the buffer `p` of `nBytes` and with the pidfd it
// carries, which `each` may replace (with FAN_NOPIDFD, say).
template <typename Each>
void ForEachPidFd(char* p, std::size_t nBytes, Each each) {
  for (std::size_t nAt = 0; nAt + FAN_EVENT_METADATA_LEN <= nBytes;) {
    fanotify_event_metadata event{};
    std::memcpy(&event, p + nAt, FAN_EVENT_METADATA_LEN);
    if (event.event_len < FAN_EVENT_METADATA_LEN || event.event_len > nBytes - nAt) {
      return;
    }
    fanotify_event_info_header info{};
    char* const pRecord =
        event.vers == FANOTIFY_METADATA_VERSION && event.metadata_len >= FAN_EVENT_METADATA_LEN &&
                event.metadata_len <= event.event_len
            ? FindInfo(p + nAt + event.metadata_len, p + nAt + event.event_len, info, IsPidFdRecord)
            : nullptr;
    if (pRecord != nullptr) {
      fanotify_event_info_pidfd record{};
      std::memcpy(&record, pRecord, sizeof record);
      const int nBefore = record.pidfd;
      each(event.mask, record.pidfd);
      if (record.pidfd != nBefore) {
        std::memcpy(pRecord, &record, sizeof record);
      }
    }
    nAt += event.event_len;
  }
}

// The pidfd among an event's records, from `pAt` to `pEnd`, or -1.
int PidFdOf(const char* pAt, const char* const pEnd) {
  fanotify_event_info_header info{};
  const char* const pRecord = FindInfo(pAt, pEnd, info, IsPidFdRecord);
  if (pRecord == nullptr) {
    return -1;
  }
  fanotify_event_info_pidfd record{};
  std::memcpy(&record, pRecord, sizeof record);
  return record.pidfd;  // negative when the process had ended, or none could be made
}

// Who `nPid` is: its user and program, read from /proc, known only when the process was still
// running after they were read (its pidfd, when there is one, says so: a pid may have been used
// again once its process ended).
Writer WriterOf(int nPid, int nPidFd) {
  Writer writer;
  writer.nPid = nPid;
  // Three calls, on the way from a write to its record: the owner of /proc/PID is the
  // process's effective user, the one its writes are made as.
  char szPath[48];
  std::snprintf(szPath, sizeof szPath, "/proc/%d", nPid);
  struct stat process {};
  const bool bUid = stat(szPath, &process) == 0;
  writer.nUid = bUid ? static_cast<unsigned>(process.st_uid) : 0;
  std::snprintf(szPath, sizeof szPath, "/proc/%d/exe", nPid);
  char szExe[4096];
  const ssize_t nExe = readlink(szPath, szExe, sizeof szExe);
  if (nExe > 0 && static_cast<std::size_t>(nExe) < sizeof szExe) {
    writer.strExe.assign(szExe, static_cast<std::size_t>(nExe));
  }
  pollfd ended{nPidFd, POLLIN, 0};
  const bool bRunning = nPidFd >= 0 && poll(&ended, 1, 0) == 0;
  writer.bKnown = bUid && !writer.strExe.empty() && (nPidFd < 0 ? kill(nPid, 0) == 0 : bRunning);
  return writer;
}

class CFanotifySource final : public IEventSource {
 public:
  // Takes `nFd`, the fanotify group; `nReady` and `nStop` are eventfds it owns too, and `nPoll`
  // an epoll descriptor that holds `nFd` and `nReady`.
  // `nTreeEvents`: what a file system's mark reports (kTreeEvents, and kContentEvents).
  // `bReadAhead`: a thread of its own takes the events off the kernel's queue as they come.
  CFanotifySource(int nFd, int nReady, int nStop, int nPoll, bool bWriters, bool bPidFds,
                  std::uint64_t nTreeEvents, bool bReadAhead)
      : m_nFd(nFd),
        m_nReady(nReady),
        m_nStop(nStop),
        m_nPoll(nPoll),
        m_bWriters(bWriters),
        m_bPidFds(bPidFds),
        m_nTreeEvents(nTreeEvents),
        m_nIgnoredEvents(nTreeEvents | FAN_EVENT_ON_CHILD) {
    if (bReadAhead) {
      m_reader = std::thread([this] { Drain(); });
    }
  }
  ~CFanotifySource() override {
    const std::uint64_t nOne = 1;
    if (write(m_nStop, &nOne, sizeof nOne) < 0) {
      // an eventfd's counter takes this one write
    }
    if (m_reader.joinable()) {
      m_reader.join();
    }
    {
      CMutexLock lock(m_pendingMutex);
      for (std::vector<char>& vecPending : m_pending) {
        ReleasePidFds(vecPending.data(), vecPending.size());
      }
    }
    close(m_nPoll);
    close(m_nStop);
    close(m_nReady);
    close(m_nFd);
  }

  CFanotifySource(const CFanotifySource&) = delete;
  CFanotifySource& operator=(const CFanotifySource&) = delete;

  const char* Name() const override { return "fanotify"; }
  // Readable while the kernel's queue holds events or the reader has taken some off it.
  int Fd() const override { return m_nPoll; }
  bool WatchesTrees() const override { return true; }

  // Marks the file system of the directory at `strPath`. Returns 0, or the errno value of the
  // refusal.
  int MarkFileSystem(const std::string& strPath) {
    const int nFd = open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0) {
      return errno;
    }
    CMutexLock lock(m_mutex);
    const int nError = MarkFileSystemOf(nFd);
    close(nFd);
    return nError;
  }

  Status Mounted(int nFd) override {
    CMutexLock lock(m_mutex);
    const int nError = MarkFileSystemOf(nFd);
    return nError != 0 ? Status::FromErrno(nError) : Status();
  }

  // A root: a mapping of its own, whose removal or move is told (kGone). Below a root, a
  // directory whose path is where the mapping above it says is covered; one reached through a
  // followed link gets a mapping of its own.
  Status Watch(int nFd, const std::string& strPath, bool bRoot, int& nWatch) override {
    std::string strCanonical = DirectoryPathOf(nFd);
    if (strCanonical.empty()) {
      return Status::FromErrno(errno);
    }
    struct statfs fileSystem {};
    CHandle handle;
    int nMountId = 0;
    if (fstatfs(nFd, &fileSystem) != 0 ||
        name_to_handle_at(nFd, "", handle.Get(), &nMountId, AT_EMPTY_PATH) != 0) {
      return Status::FromErrno(errno);
    }
    CMutexLock lock(m_mutex);
    if (!bRoot) {
      const Mapping* pAbove = Closest(strPath, &Mapping::strPath);
      std::string strRest;
      if (pAbove != nullptr && Below(strPath, pAbove->strPath, strRest) &&
          JoinPath(pAbove->strCanonical, strRest) == strCanonical) {
        nWatch = kCovered;
        return {};
      }
    }
    for (const Mapping& mapping : m_mappings) {
      if (mapping.strCanonical == strCanonical && (mapping.bRoot || !bRoot)) {
        nWatch = mapping.nWatch;
        return {};
      }
    }
    if (const int nError = MarkFileSystemOf(nFd); nError != 0) {
      return Status::FromErrno(nError);
    }
    if (fanotify_mark(m_nFd, FAN_MARK_ADD | FAN_MARK_ONLYDIR, kSelfEvents, nFd, nullptr) != 0) {
      return Status::FromErrno(errno);
    }
    nWatch = ++m_nLastWatch;
    m_mappings.push_back({nWatch, std::move(strCanonical), strPath,
                          HandleKey(&fileSystem.f_fsid, handle.Get()->handle_type,
                                    handle.Get()->f_handle, handle.Get()->handle_bytes),
                          bRoot});
    return {};
  }

  int WatchOf(const std::string&) override { return -1; }

  // Its directory's own mark is removed too, where the directory is still there: a mark holds
  // its inode in the kernel.
  void Unwatch(int nWatch) override {
    CMutexLock lock(m_mutex);
    for (auto it = m_mappings.begin(); it != m_mappings.end(); ++it) {
      if (it->nWatch != nWatch) {
        continue;
      }
      if (const int nFd = OpenByKey(it->strHandle); nFd >= 0) {
        fanotify_mark(m_nFd, FAN_MARK_REMOVE | FAN_MARK_ONLYDIR, kSelfEvents, nFd, nullptr);
        close(nFd);
      }
      m_mappings.erase(it);
      return;
    }
  }

  // A directory a walk enters is one whose events the watch wants: the kernel stops dropping
  // them, and its path is found afresh (it may have been moved in from a directory ignored, whose
  // event of the move the kernel dropped).
  void Entered(int nFd) override {
    if (m_nIgnored.load(std::memory_order_relaxed) == 0) {
      return;
    }
    struct statfs fileSystem {};
    CHandle handle;
    int nMountId = 0;
    if (fstatfs(nFd, &fileSystem) != 0 ||
        name_to_handle_at(nFd, "", handle.Get(), &nMountId, AT_EMPTY_PATH) != 0) {
      return;
    }
    const std::string strKey = HandleKey(&fileSystem.f_fsid, handle.Get()->handle_type,
                                         handle.Get()->f_handle, handle.Get()->handle_bytes);
    CMutexLock lock(m_mutex);
    m_known.erase(strKey);
    if (const auto it = m_ignored.find(strKey); it != m_ignored.end()) {
      fanotify_mark(m_nFd, FAN_MARK_REMOVE | FAN_MARK_IGNORE | FAN_MARK_ONLYDIR, m_nIgnoredEvents,
                    nFd, nullptr);
      m_ignoredOrder.erase(it->second);
      m_ignored.erase(it);
      m_nIgnored.store(m_ignored.size(), std::memory_order_relaxed);
    }
  }

  bool Read(const std::function<void(const FileEvent&)>& each) override {
    std::vector<FileEvent> vecEvents;
    std::vector<char> vecBuffer;
    {
      CMutexLock lock(m_pendingMutex);
      if (m_bDropped) {  // what was pending is dropped too: the walk that follows finds it
        m_bDropped = false;
        for (std::vector<char>& vecDropped : m_pending) {
          ReleasePidFds(vecDropped.data(), vecDropped.size());
        }
        m_pending.clear();
        m_nPendingBytes = 0;
        vecEvents.push_back({FileEvent::Kind::kOverflow, -1, "", false, {}});
      } else if (!m_pending.empty()) {
        vecBuffer = std::move(m_pending.front());
        m_pending.pop_front();
        m_nPendingBytes -= vecBuffer.size();
      } else if (const ssize_t nRead = read(m_nFd, m_readBuffer, m_nReadBytes); nRead > 0) {
        // Nothing taken off ahead of it: read here, without waiting for the reader to wake.
        SettlePidFds(m_readBuffer, static_cast<std::size_t>(nRead), false);
        vecBuffer.assign(m_readBuffer, m_readBuffer + nRead);
      }
      if (m_pending.empty()) {
        std::uint64_t nCount = 0;
        if (read(m_nReady, &nCount, sizeof nCount) < 0) {
          // nothing was signalled since the last time
        }
      }
    }
    if (vecEvents.empty() && vecBuffer.empty()) {
      return false;
    }
    // Translated under the lock, handed out after it: what `each` does may watch more.
    std::string strLost;  // why a directory could not be found, once per read
    {
      CMutexLock lock(m_mutex);
      if (!vecEvents.empty()) {  // dropped: a move may have been among them
        ForgetDirectories();
      }
      // The events follow each other at 4-byte steps: each header is copied out before it is
      // read, never read in place.
      for (std::size_t nAt = 0; nAt + FAN_EVENT_METADATA_LEN <= vecBuffer.size();) {
        fanotify_event_metadata event{};
        std::memcpy(&event, vecBuffer.data() + nAt, FAN_EVENT_METADATA_LEN);
        if (event.event_len < FAN_EVENT_METADATA_LEN || event.event_len > vecBuffer.size() - nAt) {
          break;
        }
        if (event.fd >= 0) {
          close(event.fd);  // not given with handles; never kept if it is
        }
        if (event.vers == FANOTIFY_METADATA_VERSION && (event.mask & FAN_Q_OVERFLOW) != 0) {
          ForgetDirectories();
          vecEvents.push_back({FileEvent::Kind::kOverflow, -1, "", false, {}});
        } else if (event.vers == FANOTIFY_METADATA_VERSION &&
                   event.metadata_len >= FAN_EVENT_METADATA_LEN &&
                   event.metadata_len <= event.event_len) {
          const char* const pEvent = vecBuffer.data() + nAt;
          Translate(event, pEvent + event.metadata_len, pEvent + event.event_len, vecEvents,
                    strLost);
        }
        nAt += event.event_len;
      }
    }
    if (!strLost.empty()) {
      vecEvents.push_back({FileEvent::Kind::kUnresolved, -1, strLost, false, {}});
    }
    for (const FileEvent& event : vecEvents) {
      each(event);
    }
    return true;
  }

 private:
  // The reader's thread: moves what the kernel queues into m_pending as soon as it comes, until
  // m_nStop is signalled, so that the kernel's queue does not fill while the loop is busy. The
  // loop reads the kernel's queue itself when m_pending is empty; both read it under
  // m_pendingMutex, so that the events stay in order.
  void Drain() {
    for (;;) {
      pollfd fds[2] = {{m_nFd, POLLIN, 0}, {m_nStop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        return;
      }
      if ((fds[0].revents & POLLIN) == 0) {
        continue;
      }
      CMutexLock lock(m_pendingMutex);
      const ssize_t nRead = read(m_nFd, m_readBuffer, m_nReadBytes);
      if (nRead <= 0) {
        continue;  // the loop read them first
      }
      const auto nBytes = static_cast<std::size_t>(nRead);
      if (m_bDropped || m_nPendingBytes + nBytes > kMaxPendingBytes) {
        SettlePidFds(m_readBuffer, nBytes, true);
        m_bDropped = true;
      } else {
        SettlePidFds(m_readBuffer, nBytes, false);
        // Not in RunNotingFatal(): the analysis of what the lock guards does not see into a
        // lambda.
        try {
          m_pending.emplace_back(m_readBuffer, m_readBuffer + nRead);
          m_nPendingBytes += nBytes;
        } catch (const std::bad_alloc&) {
          ReleasePidFds(m_readBuffer, nBytes);
          NoteFatal(ENOMEM);
          m_bDropped = true;  // the loop wakes, finds the run failed and ends it
        }
      }
      const std::uint64_t nOne = 1;
      if (write(m_nReady, &nOne, sizeof nOne) < 0) {
        // the counter is far from full: it is read back whenever m_pending runs empty
      }
    }
  }

  // A mount of a file system marked: the path of its top, and its id.
  struct MountTop {
    std::string strPath;
    std::uint64_t nMountId;
  };

  struct Mapping {
    int nWatch;
    std::string strCanonical;  // the directory's path as the kernel names it
    std::string strPath;       // as the watch names it
    std::string strHandle;     // HandleKey()
    bool bRoot;
  };

  // The mapping whose directory holds `strPath` most closely, its path read from `pWhich`:
  // Mapping::strPath as the watch names it, Mapping::strCanonical as the kernel does.
  const Mapping* Closest(const std::string& strPath, std::string Mapping::*pWhich) const
      VULFIX_REQUIRES(m_mutex) {
    const Mapping* pBest = nullptr;
    std::string strRest;
    for (const Mapping& mapping : m_mappings) {
      if (Below(strPath, mapping.*pWhich, strRest) &&
          (pBest == nullptr || (mapping.*pWhich).size() > (pBest->*pWhich).size())) {
        pBest = &mapping;
      }
    }
    return pBest;
  }

  // Marks the file system `nFd` lies on, once, and keeps the path of the top of its mount to
  // open its handles by. Returns 0 or an errno value.
  int MarkFileSystemOf(int nFd) VULFIX_REQUIRES(m_mutex) {
    struct statfs fileSystem {};
    if (fstatfs(nFd, &fileSystem) != 0) {
      return errno;
    }
    const std::string strFsid(reinterpret_cast<const char*>(&fileSystem.f_fsid), sizeof(fsid_t));
    std::vector<MountTop>& vecMounts = m_fileSystems[strFsid];
    const std::uint64_t nMountId = MountIdOf(nFd);
    for (const MountTop& mount : vecMounts) {
      if (mount.nMountId == nMountId) {
        return 0;
      }
    }
    if (vecMounts.empty() && fanotify_mark(m_nFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, m_nTreeEvents,
                                           nFd, nullptr) != 0) {
      const int nError = errno;
      m_fileSystems.erase(strFsid);
      return nError;
    }
    // The top of the mount, so that the directory watched is not held open: a directory open
    // here would be told removed only once closed.
    int nTop = openat(nFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (nTop >= 0) {
      const int nUp = openat(nTop, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat here {};
      struct stat up {};
      if (nUp < 0 || MountIdOf(nUp) != nMountId || fstat(nTop, &here) != 0 ||
          fstat(nUp, &up) != 0 || (here.st_ino == up.st_ino && here.st_dev == up.st_dev)) {
        if (nUp >= 0) {
          close(nUp);
        }
        break;
      }
      close(nTop);
      nTop = nUp;
    }
    if (nTop < 0) {
      return errno;
    }
    std::string strTop = DirectoryPathOf(nTop);
    const int nError = errno;
    close(nTop);
    if (strTop.empty()) {
      return nError;
    }
    vecMounts.push_back({std::move(strTop), nMountId});
    return 0;
  }

  // Opens the top of the mount `mount`, or returns -1 when it is no longer there (unmounted).
  // Held only while a handle is opened by it: a descriptor kept in a mount would keep it from
  // being unmounted.
  static int OpenMount(const MountTop& mount) {
    const int nFd = open(mount.strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFd >= 0 && MountIdOf(nFd) != mount.nMountId) {
      close(nFd);
      return -1;
    }
    return nFd;
  }

  // Opens the directory whose HandleKey() is `strKey` (O_PATH), or returns -1.
  int OpenByKey(const std::string& strKey) VULFIX_REQUIRES(m_mutex) {
    const auto itFileSystem = m_fileSystems.find(strKey.substr(0, sizeof(fsid_t)));
    constexpr std::size_t kBytesAt = sizeof(fsid_t) + sizeof(int);
    if (itFileSystem == m_fileSystems.end() || itFileSystem->second.empty() ||
        strKey.size() < kBytesAt || strKey.size() - kBytesAt > kMaxHandleBytes) {
      return -1;
    }
    CHandle handle;
    handle.Get()->handle_bytes = static_cast<unsigned>(strKey.size() - kBytesAt);
    std::memcpy(&handle.Get()->handle_type, strKey.data() + sizeof(fsid_t), sizeof(int));
    std::memcpy(handle.Get()->f_handle, strKey.data() + kBytesAt, strKey.size() - kBytesAt);
    for (const MountTop& mount : itFileSystem->second) {
      if (const int nMount = OpenMount(mount); nMount >= 0) {
        const int nFd = open_by_handle_at(nMount, handle.Get(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(nMount);
        return nFd;
      }
    }
    return -1;
  }

  // Has the kernel drop the events of the directory open on `nFd` at `strPath`, which lies
  // outside every directory watched, unless a watched one lies below it (its moves matter).
  void Ignore(int nFd, const std::string& strKey, const std::string& strPath)
      VULFIX_REQUIRES(m_mutex) {
    std::string strRest;
    for (const Mapping& mapping : m_mappings) {
      if (Below(mapping.strCanonical, strPath, strRest)) {
        return;
      }
    }
    if (!m_bIgnoring || m_ignored.count(strKey) != 0) {
      return;
    }
    if (m_ignored.size() >= kMaxIgnoredDirectories) {
      StopIgnoringOldest();
    }
    m_ignoredOrder.push_back(strKey);
    m_ignored.emplace(strKey, std::prev(m_ignoredOrder.end()));
    if (fanotify_mark(m_nFd,
                      FAN_MARK_ADD | FAN_MARK_IGNORE_SURV | FAN_MARK_EVICTABLE | FAN_MARK_ONLYDIR,
                      m_nIgnoredEvents, nFd, ".") != 0) {
      m_ignored.erase(strKey);
      m_ignoredOrder.pop_back();
      m_bIgnoring = errno != EINVAL;  // a kernel before 6.0: every event is looked at
    }
    m_nIgnored.store(m_ignored.size(), std::memory_order_relaxed);
  }

  // Removes the oldest ignore mark: the kernel reports that directory's events again, and the
  // next of them finds its path afresh, and may ignore it again.
  void StopIgnoringOldest() VULFIX_REQUIRES(m_mutex) {
    const std::string& strKey = m_ignoredOrder.front();
    if (const int nFd = OpenByKey(strKey); nFd >= 0) {  // else gone, and its mark with it
      fanotify_mark(m_nFd, FAN_MARK_REMOVE | FAN_MARK_IGNORE | FAN_MARK_ONLYDIR, m_nIgnoredEvents,
                    nFd, ".");
      close(nFd);
    }
    m_known.erase(strKey);
    m_ignored.erase(strKey);
    m_ignoredOrder.pop_front();
    m_nIgnored.store(m_ignored.size(), std::memory_order_relaxed);
  }

  // Removes every ignore mark.
  void StopIgnoring() VULFIX_REQUIRES(m_mutex) {
    while (!m_ignoredOrder.empty()) {
      StopIgnoringOldest();
    }
  }

  // Forgets every directory's path and stops ignoring any: after events were lost, or when what
  // the kernel dropped may have moved below a directory watched.
  void ForgetDirectories() VULFIX_REQUIRES(m_mutex) {
    StopIgnoring();
    m_known.clear();
  }

  // Forgets the paths of the directory that was at `strPath` and of those below it: it moved.
  void ForgetBelow(const std::string& strPath) VULFIX_REQUIRES(m_mutex) {
    std::string strRest;
    for (auto it = m_known.begin(); it != m_known.end();) {
      bool bBelow = Below(it->second.strPath, strPath, strRest);
      for (const std::string& strAlso : it->second.vecAlso) {
        bBelow = bBelow || Below(strAlso, strPath, strRest);
      }
      it = bBelow ? m_known.erase(it) : std::next(it);
    }
  }

  // The path of the directory whose handle is `header` with the bytes `pBytes`, or "" with
  // `nError` set: ESTALE (or ENOMEM, see Translate()) when it is gone.
  std::string DirectoryOf(const file_handle& header, const unsigned char* pBytes,
                          const std::string& strKey, int& nError, std::vector<std::string>& vecAlso)
      VULFIX_REQUIRES(m_mutex) {
    vecAlso.clear();
    if (const auto it = m_known.find(strKey); it != m_known.end()) {
      vecAlso = it->second.vecAlso;
      return it->second.strPath;
    }
    const auto itFileSystem = m_fileSystems.find(strKey.substr(0, sizeof(fsid_t)));
    if (itFileSystem == m_fileSystems.end()) {
      nError = ESTALE;  // not one marked: a mark removed, with events still queued
      return "";
    }
    CHandle handle;
    std::memcpy(handle.Get(), &header, sizeof header);  // its size checked by the caller
    std::memcpy(handle.Get()->f_handle, pBytes, header.handle_bytes);
    std::string strWatched;  // its path through the first mount that shows it where watched
    std::string strPath;
    int nLast = -1;  // the directory opened through the last mount tried
    // Through every mount of its file system: one mount may show it where it is watched, and
    // another (a bind mount) somewhere else that is watched as well.
    for (const MountTop& mount : itFileSystem->second) {
      const int nMount = OpenMount(mount);
      if (nMount < 0) {
        continue;  // unmounted since
      }
      if (nLast >= 0) {
        close(nLast);
      }
      nLast = open_by_handle_at(nMount, handle.Get(), O_PATH | O_CLOEXEC);
      close(nMount);
      if (nLast < 0) {
        if (strWatched.empty()) {
          nError = errno;
          return "";
        }
        continue;  // not reached through this mount
      }
      strPath = DirectoryPathOf(nLast);
      const int nPathError = errno;
      struct stat status {};
      if (fstat(nLast, &status) == 0 && status.st_nlink == 0) {
        // still in the kernel's cache, its path is no more ("... (deleted)")
        close(nLast);
        nError = ESTALE;
        return "";
      }
      if (strPath.empty()) {
        close(nLast);
        nError = nPathError;
        return "";
      }
      // A directory a mount does not show is named from its file system's root, as if it did.
      std::string strRest;
      if (!Below(strPath, mount.strPath, strRest) ||
          Closest(strPath, &Mapping::strCanonical) == nullptr) {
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
      nError = ESTALE;  // every mount of its file system is gone: so are its events' paths
      return "";
    }
    if (nLast >= 0 && strWatched.empty()) {  // outside by every mount of its file system
      Ignore(nLast, strKey, strPath);
    }
    if (nLast >= 0) {
      close(nLast);
    }
    if (strWatched.empty()) {
      strWatched = strPath;  // outside: told so by Closest() again, without a look here
    }
    if (m_known.size() >= kMaxKnownDirectories) {
      m_known.clear();
    }
    m_known.emplace(strKey, Known{strWatched, vecAlso});
    return strWatched;
  }

  // Adds the events `event` tells of to `vecEvents`; its records lie from `pAt` to `pEnd`.
  void Translate(const fanotify_event_metadata& event, const char* pAt, const char* const pEnd,
                 std::vector<FileEvent>& vecEvents, std::string& strLost) VULFIX_REQUIRES(m_mutex) {
    const int nPidFd = m_bPidFds ? PidFdOf(pAt, pEnd) : -1;
    TranslateEntry(event, pAt, pEnd, nPidFd, vecEvents, strLost);
    if (nPidFd >= 0) {
      close(nPidFd);
      --m_nHeldPidFds;
    }
  }

  // Closes the pidfds of the events in `p` that name no writer, and past kMaxHeldPidFds, or with
  // `bAll` every one (events dropped); counts those kept.
  void SettlePidFds(char* p, std::size_t nBytes, bool bAll) {
    if (!m_bPidFds) {
      return;
    }
    ForEachPidFd(p, nBytes, [this, bAll](std::uint64_t nMask, int& nPidFd) {
      if (nPidFd < 0) {
        return;
      }
      if (!bAll && (nMask & kWriterEvents) != 0 && m_nHeldPidFds.load() < m_nMaxHeldPidFds) {
        ++m_nHeldPidFds;
        return;
      }
      close(nPidFd);
      nPidFd = FAN_NOPIDFD;
    });
  }
  // Closes every pidfd SettlePidFds() kept in `p`.
  void ReleasePidFds(char* p, std::size_t nBytes) {
    if (!m_bPidFds) {
      return;
    }
    ForEachPidFd(p, nBytes, [this](std::uint64_t, int& nPidFd) {
      if (nPidFd >= 0) {
        close(nPidFd);
        --m_nHeldPidFds;
        nPidFd = FAN_NOPIDFD;
      }
    });
  }

  // Translate() with the event's pidfd, or -1.
  void TranslateEntry(const fanotify_event_metadata& event, const char* pAt, const char* const pEnd,
                      int nPidFd, std::vector<FileEvent>& vecEvents, std::string& strLost)
      VULFIX_REQUIRES(m_mutex) {
    // The record with the handle: its header, the file system's id, the handle, the name.
    fanotify_event_info_header info{};
    pAt = FindInfo(pAt, pEnd, info, [](const fanotify_event_info_header& record) {
      return record.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
             record.info_type == FAN_EVENT_INFO_TYPE_DFID ||
             record.info_type == FAN_EVENT_INFO_TYPE_FID;
    });
    if (pAt == nullptr) {
      return;
    }
    const char* const pRecordEnd = pAt + info.len;
    const char* const pFsid = pAt + offsetof(fanotify_event_info_fid, fsid);
    const char* const pHandle = pAt + offsetof(fanotify_event_info_fid, handle);
    if (pRecordEnd - pHandle < static_cast<std::ptrdiff_t>(sizeof(file_handle))) {
      return;
    }
    file_handle header{};
    std::memcpy(&header, pHandle, sizeof header);
    const auto* pBytes = reinterpret_cast<const unsigned char*>(pHandle + sizeof(file_handle));
    const char* const pszName = pHandle + sizeof(file_handle) + header.handle_bytes;
    if (header.handle_bytes > kMaxHandleBytes || pszName > pRecordEnd) {
      return;
    }
    const std::string strKey = HandleKey(pFsid, header.handle_type, pBytes, header.handle_bytes);
    std::string strName;
    if (info.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
      strName.assign(pszName, strnlen(pszName, static_cast<std::size_t>(pRecordEnd - pszName)));
    }
    const std::uint64_t nMask = event.mask;
    const bool bDirectory = (nMask & FAN_ONDIR) != 0;
    if ((nMask & (FAN_DELETE_SELF | FAN_MOVE_SELF)) != 0) {
      // A watched directory itself removed or moved: told by its handle, not looked up.
      for (const Mapping& mapping : m_mappings) {
        if (mapping.strHandle == strKey) {
          vecEvents.push_back({FileEvent::Kind::kGone, mapping.nWatch, "", true, {}});
        }
      }
    }
    if ((nMask & m_nTreeEvents & ~static_cast<std::uint64_t>(FAN_ONDIR)) == 0) {
      return;
    }
    int nError = 0;
    std::vector<std::string> vecAlso;
    const std::string strFound = DirectoryOf(header, pBytes, strKey, nError, vecAlso);
    if (bDirectory && (nMask & FAN_MOVED_FROM) != 0) {  // the paths below it are others now
      if (strFound.empty()) {
        m_known.clear();
      } else {
        ForgetBelow(JoinPath(strFound, strName));
      }
    }
    if (strFound.empty()) {
      // Gone: the events of the directories above it tell what became of what was in it. The
      // kernel says ENOMEM for a directory removed so lately that its inode is still cached but
      // its parent can no longer be found (its small allocations do not fail otherwise).
      if (nError != ESTALE && nError != ENOENT && nError != ENOMEM && strLost.empty()) {
        strLost = ErrorText(nError);
      }
      return;
    }
    vecAlso.insert(vecAlso.begin(), strFound);
    std::optional<Writer> writer;  // asked once, when a directory watched holds the entry
    for (const std::string& strDirectory : vecAlso) {
      TranslateIn(event, nMask, strDirectory, strName, bDirectory, nPidFd, writer, vecEvents);
    }
  }

  // TranslateEntry() for the directory of the event at `strDirectory`, one of the paths it is
  // seen at; `writer` is asked for the first time it is needed.
  void TranslateIn(const fanotify_event_metadata& event, std::uint64_t nMask,
                   std::string strDirectory, std::string strName, bool bDirectory, int nPidFd,
                   std::optional<Writer>& writer, std::vector<FileEvent>& vecEvents)
      VULFIX_REQUIRES(m_mutex) {
    if (strName.empty() || strName == ".") {
      // An event of the directory itself (its mode changed): the entry in its parent.
      const std::size_t nSlash = strDirectory.rfind('/');
      if (nSlash == std::string::npos || nSlash + 1 == strDirectory.size()) {
        return;
      }
      strName = strDirectory.substr(nSlash + 1);
      strDirectory.resize(nSlash == 0 ? 1 : nSlash);
    }
    // Told to every directory watched that holds it: roots nested in each other, or one reached
    // through a link followed, each walk it as its own.
    std::string strRest;
    for (const Mapping& mapping : m_mappings) {
      if (!Below(strDirectory, mapping.strCanonical, strRest)) {
        continue;
      }
      if (!writer) {
        writer = m_bWriters && event.pid > 0 && (nMask & kWriterEvents) != 0
                     ? WriterOf(event.pid, nPidFd)
                     : Writer{};
      }
      FileEvent out{FileEvent::Kind::kMade, mapping.nWatch,
                    strRest.empty() ? strName : strRest + "/" + strName, bDirectory, *writer};
      // The kernel merges the events of one entry that follow each other; what went away is
      // told first, so that what is there at the end is what is found.
      constexpr std::pair<std::uint64_t, FileEvent::Kind> kKinds[] = {
          {FAN_MOVED_FROM, FileEvent::Kind::kMovedFrom}, {FAN_DELETE, FileEvent::Kind::kRemoved},
          {FAN_CREATE, FileEvent::Kind::kMade},          {FAN_MOVED_TO, FileEvent::Kind::kMovedTo},
          {FAN_CLOSE_WRITE, FileEvent::Kind::kWritten},  {FAN_ATTRIB, FileEvent::Kind::kChanged},
          {FAN_MODIFY, FileEvent::Kind::kChanged},
      };
      for (const auto& [nBit, eKind] : kKinds) {
        if ((nMask & nBit) != 0) {
          out.eKind = eKind;
          vecEvents.push_back(out);
        }
      }
    }
  }

  const int m_nFd;
  const int m_nReady;                 // readable while m_pending holds events, or they were dropped
  const int m_nStop;                  // ends the reader
  const int m_nPoll;                  // m_nFd and m_nReady
  const bool m_bWriters;              // tell who wrote
  const bool m_bPidFds;               // the kernel gives a pidfd with each event
  const std::uint64_t m_nTreeEvents;  // what a file system's mark reports
  const std::uint64_t m_nIgnoredEvents;  // what an ignore mark drops: its entries' and its own
  std::atomic<int> m_nHeldPidFds{0};     // of events read and not yet handled
  const int m_nMaxHeldPidFds = MaxHeldPidFds();
  // How much one read takes off the kernel's queue: with pidfds, few enough events that the
  // pidfds one read makes (the kernel makes one for each event it hands over, before they can be
  // closed) stay within what may be held, so that they never take the last descriptors.
  const std::size_t m_nReadBytes =
      m_bPidFds
          ? std::max<std::size_t>(kLargestEventBytes,
                                  static_cast<std::size_t>(m_nMaxHeldPidFds) * kSmallestEventBytes)
          : std::size_t{1} << 16;
  // What the reader took off the kernel's queue and Read() has not handled yet, buffer by buffer.
  CMutex m_pendingMutex;
  std::deque<std::vector<char>> m_pending VULFIX_GUARDED_BY(m_pendingMutex);
  std::size_t m_nPendingBytes VULFIX_GUARDED_BY(m_pendingMutex) = 0;
  bool m_bDropped VULFIX_GUARDED_BY(m_pendingMutex) = false;  // kMaxPendingBytes was reached
  std::thread m_reader;
  char m_readBuffer[1 << 16] VULFIX_GUARDED_BY(m_pendingMutex);
  // Watch() runs on the walk's threads at once; Read() on the loop's thread, never during a walk.
  CMutex m_mutex;
  int m_nLastWatch VULFIX_GUARDED_BY(m_mutex) = 0;
  std::vector<Mapping> m_mappings VULFIX_GUARDED_BY(m_mutex);
  // By file system id: a directory of each mount of it in use, to open handles by.
  std::unordered_map<std::string, std::vector<MountTop>> m_fileSystems VULFIX_GUARDED_BY(m_mutex);
  // By handle: a directory's path, and where else a mount of its file system under a directory
  // watched shows it (a bind mount).
  struct Known {
    std::string strPath;
    std::vector<std::string> vecAlso;
  };
  std::unordered_map<std::string, Known> m_known VULFIX_GUARDED_BY(m_mutex);
  // The directories ignored (see Ignore()), by HandleKey(), oldest first, and where each stands
  // in that order; their count, for Entered() to look at without the lock.
  std::list<std::string> m_ignoredOrder VULFIX_GUARDED_BY(m_mutex);
  std::unordered_map<std::string, std::list<std::string>::iterator> m_ignored
      VULFIX_GUARDED_BY(m_mutex);
  std::atomic<std::size_t> m_nIgnored{0};
  bool m_bIgnoring VULFIX_GUARDED_BY(m_mutex) = true;  // false once the kernel refuses it
};

}  // namespace

SourceStart MakeFanotifySource(const std::vector<std::string>& vecRoots, bool bOneFileSystem,
                               bool bWriters, bool bContent, bool bReadAhead) {
  SourceStart start;
  constexpr unsigned kFlags = FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK;
  int nFd =
      bWriters ? fanotify_init(kFlags | FAN_REPORT_PIDFD, O_RDONLY | O_CLOEXEC | O_LARGEFILE) : -1;
  const bool bPidFds = nFd >= 0;
  if (nFd < 0) {  // not asked for, or a kernel before 5.15
    nFd = fanotify_init(kFlags, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  }
  if (nFd < 0) {
    const int nError = errno;
    start.status =
        Status::Failure("fanotify: " + ErrorText(nError) +
                            (nError == EINVAL ? " (reporting directories by handle needs Linux 5.9)"
                             : nError == EPERM ? " (it needs CAP_SYS_ADMIN)"
                                               : ""),
                        nError);
    return start;
  }
  const int nReady = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int nStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int nPoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event group{EPOLLIN, {}};
  epoll_event ready{EPOLLIN, {}};
  if (nReady < 0 || nStop < 0 || nPoll < 0 || epoll_ctl(nPoll, EPOLL_CTL_ADD, nFd, &group) != 0 ||
      epoll_ctl(nPoll, EPOLL_CTL_ADD, nReady, &ready) != 0) {
    start.status = Status::FromErrno(errno, "fanotify");
    for (const int nClose : {nFd, nReady, nStop, nPoll}) {
      if (nClose >= 0) {
        close(nClose);
      }
    }
    return start;
  }
  auto pSource = std::make_unique<CFanotifySource>(
      nFd, nReady, nStop, nPoll, bWriters, bPidFds,
      kTreeEvents | (bContent ? kContentEvents : std::uint64_t{0}), bReadAhead);
  std::vector<std::string> vecCanonical;
  for (const std::string& strRoot : vecRoots) {
    const int nRoot = open(strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nRoot < 0) {
      continue;  // a file given, or gone: the watch tells
    }
    CHandle handle;
    int nMountId = 0;
    int nError = 0;
    if (name_to_handle_at(nRoot, "", handle.Get(), &nMountId, AT_EMPTY_PATH) != 0) {
      nError = errno;
      start.status = Status::FromErrno(nError, strRoot + ": its file system gives no file handles");
    } else if ((nError = pSource->MarkFileSystem(strRoot)) != 0) {
      start.status = Status::FromErrno(nError, strRoot + ": fanotify cannot mark its file system");
    } else if (const int nOpened = open_by_handle_at(nRoot, handle.Get(), O_PATH | O_CLOEXEC);
               nOpened < 0) {
      nError = errno;
      start.status = Status::Failure(strRoot + ": cannot open a file handle: " + ErrorText(nError) +
                                         (nError == EPERM ? " (it needs CAP_DAC_READ_SEARCH)" : ""),
                                     nError);
    } else {
      close(nOpened);
      vecCanonical.push_back(DirectoryPathOf(nRoot));
    }
    close(nRoot);
    if (nError != 0) {
      return start;
    }
  }
  if (!bOneFileSystem) {
    std::string strRest;
    for (const std::string& strPoint : MountPoints()) {
      for (const std::string& strCanonical : vecCanonical) {
        if (strPoint != strCanonical && Below(strPoint, strCanonical, strRest)) {
          if (const int nError = pSource->MarkFileSystem(strPoint); nError != 0) {
            start.vecUnwatched.push_back({strPoint, Status::FromErrno(nError)});
          }
          break;
        }
      }
    }
  }
  start.pSource = std::move(pSource);
  return start;
}

}  // namespace vulfix_scan
