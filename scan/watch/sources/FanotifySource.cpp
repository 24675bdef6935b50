#include "watch/sources/FanotifySource.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ThreadSafety.h"
#include "watch/sources/EventPump.h"
#include "watch/sources/FanotifyMappings.h"
#include "watch/sources/FanotifyRecords.h"
#include "watch/sources/FileSystemMarks.h"
#include "watch/sources/HandlePaths.h"
#include "watch/sources/MountTable.h"
#include "watch/sources/Refusal.h"
#include "watch/sources/WriterInfo.h"

namespace vulfix_scan {

namespace {

// What the mark of a file system reports: every entry made, moved or removed, every file closed
// after writing and every change of mode or owner, directories' too.
constexpr std::uint64_t kTreeEvents = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO |
                                      FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_ONDIR;
// With bContent, what also changes a file's size: a write without a close, a truncation.
constexpr std::uint64_t kContentEvents = FAN_MODIFY;
constexpr std::uint64_t kWriteEvents = FAN_CLOSE_WRITE | kContentEvents;
// What the mark of a watched directory itself reports: its own removal or move.
constexpr std::uint64_t kSelfEvents = FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR;

class CFanotifySource final : public IEventSource {
 public:
  // Takes `nFd`, the fanotify group.
  // `nTreeEvents`: what a file system's mark reports (kTreeEvents, and kContentEvents).
  CFanotifySource(int nFd, bool bWriters, bool bPidFds, std::uint64_t nTreeEvents)
      : m_nFd(nFd),
        m_bWriters(bWriters),
        m_nTreeEvents(nTreeEvents),
        m_nIgnoredEvents(nTreeEvents | FAN_EVENT_ON_CHILD),
        m_pidFds(bPidFds) {}
  ~CFanotifySource() override {
    m_pPump.reset();  // its thread reads the group
    close(m_nFd);
  }

  // Starts the pump the events are read through; with `bReadAhead`, a thread of its own takes
  // them off the kernel's queue as they come.
  Status StartPump(bool bReadAhead) {
    CEventPump::Settings settings;
    settings.nFd = m_nFd;
    settings.nReadBytes = m_pidFds.ReadBytes();
    settings.bThread = bReadAhead;
    settings.settle = [this](char* p, std::size_t nBytes, bool bDropped) {
      m_pidFds.Settle(p, nBytes, bDropped);
    };
    settings.release = [this](char* p, std::size_t nBytes) { m_pidFds.Release(p, nBytes); };
    return CEventPump::Make(std::move(settings), m_pPump);
  }

  CFanotifySource(const CFanotifySource&) = delete;
  CFanotifySource& operator=(const CFanotifySource&) = delete;

  const char* Name() const override { return "fanotify"; }
  // Each mark counts, a file system's as a directory's (where a root is seen in part).
  WatchLimit Limit() const override { return kFanotifyMarks; }
  // Readable while the kernel's queue holds events or the pump has taken some off it.
  int Fd() const override { return m_pPump->Fd(); }
  // But where a root's file system is seen in part: each directory then has a mark for writes.
  bool WatchesTrees() const override { return m_bWatchesTrees; }
  bool NamesWriters() const override { return m_bWriters; }
  void FindSeenInPart(const std::vector<std::string>& vecRoots) {
    m_seenInPart.Find(vecRoots);  // before any other thread has the source
    m_bWatchesTrees = !m_seenInPart.Any();
  }

  // Marks the file system of the directory at `strPath`.
  Status MarkFileSystem(const std::string& strPath) {
    const int nFd = open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0) {
      return Status::FromErrno(errno);
    }
    CMutexLock lock(m_mutex);
    const Status marked = m_marks.MarkFileSystemOf(nFd);
    close(nFd);
    return marked;
  }

  Status Mounted(int nFd) override {
    CMutexLock lock(m_mutex);
    return m_marks.MarkFileSystemOf(nFd);
  }

  // A root: a mapping of its own, whose removal or move is told (kGone). Below a root, a
  // directory whose path is where the mapping above it says is covered; one reached through a
  // followed link gets a mapping of its own.
  Status Watch(int nFd, const std::string& strPath, bool bRoot, int& nWatch) override {
    std::string strCanonical;
    if (const Status named = DirectoryPathOf(nFd, strCanonical); !named.Ok()) {
      return named;
    }
    std::string strKey;
    if (const Status keyed = KeyOfDirectory(nFd, strKey); !keyed.Ok()) {
      return keyed;
    }
    if (const Status marked = m_seenInPart.Mark(nFd, strKey.substr(0, sizeof(fsid_t)));
        !marked.Ok()) {
      return marked;
    }
    CMutexLock lock(m_mutex);
    if (!bRoot && m_mappings.Covers(strPath, strCanonical)) {
      nWatch = kCovered;
      return {};
    }
    if (const int nMapped = m_mappings.WatchOf(strCanonical, bRoot); nMapped >= 0) {
      nWatch = nMapped;
      return {};
    }
    if (const Status marked = m_marks.MarkFileSystemOf(nFd); !marked.Ok()) {
      return marked;
    }
    if (fanotify_mark(m_nFd, FAN_MARK_ADD | FAN_MARK_ONLYDIR, kSelfEvents, nFd, nullptr) != 0) {
      return Status::FromErrno(errno);
    }
    nWatch = m_mappings.Add(std::move(strCanonical), strPath, std::move(strKey), bRoot);
    return {};
  }

  int WatchOf(const std::string&) override { return -1; }

  // Its directory's own mark is removed too, where the directory is still there: a mark holds
  // its inode in the kernel.
  void Unwatch(int nWatch) override {
    CMutexLock lock(m_mutex);
    std::string strHandle;
    if (!m_mappings.Remove(nWatch, strHandle)) {
      return;
    }
    int nFd = -1;
    const Status opened = OpenByKey(strHandle, nFd);
    if (!opened.Ok()) {
      if (!Gone(opened) && m_failure.Ok()) {  // gone: its mark went with it
        m_failure = opened.Within("cannot remove a directory's mark");
      }
      return;
    }
    // Named as "." below it: the kernel takes no O_PATH descriptor (as OpenByKey() gives) alone,
    // and would refuse it with EBADF, the mark left in place.
    if (fanotify_mark(m_nFd, FAN_MARK_REMOVE | FAN_MARK_ONLYDIR, kSelfEvents, nFd, ".") != 0 &&
        errno != ENOENT && m_failure.Ok()) {
      m_failure = Status::FromErrno(errno, "cannot remove a directory's mark");
    }
    close(nFd);
  }

  // The pump's first, then the ignore marks', then Unwatch()'s: one at a time, each once.
  Status TakeFailure() override {
    Status failure = m_pPump->TakeFailure();
    CMutexLock lock(m_mutex);
    return !failure.Ok() ? failure : TakeMarksFailure();
  }

  // A directory a walk enters is one whose events the watch wants: the kernel stops dropping
  // them, and its path is found afresh (it may have been moved in from a directory ignored, whose
  // event of the move the kernel dropped).
  void Entered(int nFd) override {
    if (m_nIgnored.load(std::memory_order_relaxed) == 0) {
      return;
    }
    std::string strKey;
    if (!KeyOfDirectory(nFd, strKey).Ok()) {
      return;  // gone, or no handle: no events of it to drop either
    }
    CMutexLock lock(m_mutex);
    m_known.Forget(strKey);
    m_ignores.Remove(nFd, strKey);
  }

  bool Read(const std::function<void(const FileEvent&)>& each) override {
    std::vector<FileEvent> vecEvents;
    std::vector<char> vecBuffer;
    const CEventPump::Took took = m_pPump->Take(vecBuffer);
    if (took == CEventPump::Took::kNothing) {
      return false;
    }
    if (took == CEventPump::Took::kOverflow) {
      vecEvents.push_back({FileEvent::Kind::kOverflow, -1, "", false, {}});
    }
    // Translated under the lock, handed out after it: what `each` does may watch more.
    std::string strLost;  // why a directory could not be found, once per read
    {
      CMutexLock lock(m_mutex);
      if (!vecEvents.empty()) {  // dropped: a move may have been among them
        ForgetDirectories();
      }
      const char* const pBuffer = vecBuffer.data();
      fanotify_event_metadata event{};
      std::size_t nAt = 0;
      for (std::size_t nNext = 0; NextEvent(pBuffer, vecBuffer.size(), nNext, event, nAt);) {
        if (event.fd >= 0) {
          close(event.fd);  // not given with handles; never kept if it is
        }
        if (event.vers == FANOTIFY_METADATA_VERSION && (event.mask & FAN_Q_OVERFLOW) != 0) {
          ForgetDirectories();
          vecEvents.push_back({FileEvent::Kind::kOverflow, -1, "", false, {}});
        } else if (MetadataReadable(event)) {
          const char* const pEvent = pBuffer + nAt;
          Translate(event, pEvent + event.metadata_len, pEvent + event.event_len, vecEvents,
                    strLost);
        }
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
  Status OpenByKey(const std::string& strKey, int& nFd) VULFIX_REQUIRES(m_mutex) {
    return vulfix_scan::OpenByKey(strKey, m_marks.Mounts(), nFd);
  }

  Status TakeMarksFailure() VULFIX_REQUIRES(m_mutex) {
    Status failure = m_ignores.TakeFailure();
    return failure.Ok() ? std::exchange(m_failure, Status()) : failure;
  }

  // Has the kernel drop the events of the directory open on `nFd` at `strPath` (empty: no mount
  // shows it), outside every directory watched, unless a watched one is below it (moves matter).
  void Ignore(int nFd, const std::string& strKey, const std::string& strPath)
      VULFIX_REQUIRES(m_mutex) {
    if (!strPath.empty() && m_mappings.AnyAtOrBelow(strPath)) {
      return;
    }
    m_ignores.Add(nFd, strKey, m_marks.Mounts(), m_known);
  }

  // Forgets every directory's path and stops ignoring any: after events were lost, or when what
  // the kernel dropped may have moved below a directory watched.
  void ForgetDirectories() VULFIX_REQUIRES(m_mutex) {
    m_ignores.Clear(m_marks.Mounts(), m_known);
    m_known.Clear();
  }

  // Sets `strPath` to the path of the directory `record` names, whose key is `strKey`, and
  // `vecAlso` to where else it is seen; a failure is one Gone() tells: it is gone, or no mount
  // shows it (its events concern no path of ours). One outside those watched is ignored.
  Status DirectoryOf(const DirectoryRecord& record, const std::string& strKey, std::string& strPath,
                     std::vector<std::string>& vecAlso) VULFIX_REQUIRES(m_mutex) {
    vecAlso.clear();
    if (const CKnownDirectories::Known* pKnown = m_known.Find(strKey)) {
      vecAlso = pKnown->vecAlso;
      strPath = pKnown->strPath;
      return strPath.empty() ? Status::FromErrno(ESTALE) : Status();
    }
    CHandle handle;
    handle.Get()->handle_bytes = record.nHandleBytes;  // its size checked by the caller
    handle.Get()->handle_type = record.nHandleType;
    std::memcpy(handle.Get()->f_handle, record.pBytes, record.nHandleBytes);
    const std::vector<std::string> vecWatched = m_mappings.Canonicals();
    int nOutside = -1;
    if (const Status found =
            FindDirectory(handle, strKey, m_marks.Mounts(), vecWatched, strPath, vecAlso, nOutside);
        !found.Ok()) {
      return found;
    }
    if (nOutside >= 0) {              // outside by every mount of its file system
      m_seenInPart.Unmark(nOutside);  // moved out: an ignore mark takes no marked inode
      Ignore(nOutside, strKey, strPath);
      close(nOutside);
    }
    m_known.Add(strKey, {strPath, vecAlso});
    return strPath.empty() ? Status::FromErrno(ESTALE) : Status();
  }

  // Adds the events `event` tells of to `vecEvents`; its records lie from `pAt` to `pEnd`.
  void Translate(const fanotify_event_metadata& event, const char* pAt, const char* const pEnd,
                 std::vector<FileEvent>& vecEvents, std::string& strLost) VULFIX_REQUIRES(m_mutex) {
    const int nPidFd = m_pidFds.Enabled() ? PidFdOf(pAt, pEnd) : kNoPidFd;
    TranslateEntry(event, pAt, pEnd, nPidFd, vecEvents, strLost);
    m_pidFds.Close(nPidFd);
  }

  // Translate() with the event's pidfd, or -1.
  void TranslateEntry(const fanotify_event_metadata& event, const char* pAt, const char* const pEnd,
                      int nPidFd, std::vector<FileEvent>& vecEvents, std::string& strLost)
      VULFIX_REQUIRES(m_mutex) {
    DirectoryRecord record;
    if (!ReadDirectoryRecord(pAt, pEnd, kMaxHandleBytes, record)) {
      return;
    }
    const std::string strKey =
        HandleKey(record.pFsid, record.nHandleType, record.pBytes, record.nHandleBytes);
    const std::string& strName = record.strName;
    const std::uint64_t nMask = event.mask;
    const bool bDirectory = (nMask & FAN_ONDIR) != 0;
    if ((nMask & (FAN_DELETE_SELF | FAN_MOVE_SELF)) != 0) {
      // A watched directory itself removed or moved: told by its handle, not looked up.
      for (const int nWatch : m_mappings.WatchesOf(strKey)) {
        vecEvents.push_back({FileEvent::Kind::kGone, nWatch, "", true, {}});
      }
    }
    if ((nMask & m_nTreeEvents & ~static_cast<std::uint64_t>(FAN_ONDIR)) == 0) {
      return;
    }
    std::string strFound;
    std::vector<std::string> vecAlso;
    const Status found = DirectoryOf(record, strKey, strFound, vecAlso);
    if (bDirectory && (nMask & FAN_MOVED_FROM) != 0) {  // the paths below it are others now
      if (!found.Ok()) {
        m_known.Clear();
      } else {
        m_known.ForgetBelow(JoinPath(strFound, strName));
      }
    }
    if (!found.Ok()) {
      // Gone: the events of the directories above it tell what became of what was in it.
      if (!Gone(found) && strLost.empty()) {
        strLost = found.Why();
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
    m_mappings.ForEachHolding(strDirectory, [&](int nWatch, const std::string& strRest) {
      if (!writer) {
        writer = m_bWriters && event.pid > 0 && (nMask & kWriterEvents) != 0
                     ? WriterOf(event.pid, nPidFd)
                     : Writer{};
      }
      FileEvent out{FileEvent::Kind::kMade, nWatch,
                    strRest.empty() ? strName : strRest + "/" + strName, bDirectory, *writer};
      for (const FileEvent::Kind eKind : KindsOf(nMask)) {
        out.eKind = eKind;
        vecEvents.push_back(out);
      }
    });
  }

  const int m_nFd;
  const bool m_bWriters;                 // tell who wrote
  const std::uint64_t m_nTreeEvents;     // what a file system's mark reports
  const std::uint64_t m_nIgnoredEvents;  // what an ignore mark drops: its entries' and its own
  CPidFdBudget m_pidFds;                 // of events read and not yet handled
  // What takes the events off the kernel's queue, and holds them until Read().
  std::unique_ptr<CEventPump> m_pPump;
  // Watch() runs on the walk's threads at once; Read() on the loop's thread, never during a walk.
  CMutex m_mutex;
  CFanotifyMappings m_mappings VULFIX_GUARDED_BY(m_mutex);
  Status m_failure VULFIX_GUARDED_BY(m_mutex);                   // of Unwatch(), until told
  CSeenInPart m_seenInPart{m_nFd, m_nTreeEvents& kWriteEvents};  // found before it is shared
  bool m_bWatchesTrees = true;                                   // the same
  CFileSystemMarks m_marks VULFIX_GUARDED_BY(m_mutex){m_nFd, m_nTreeEvents, m_seenInPart};
  // By handle: a directory's path, and where else a mount of its file system under a directory
  // watched shows it (a bind mount).
  CKnownDirectories m_known VULFIX_GUARDED_BY(m_mutex);
  // The directories whose events the kernel drops (see Ignore()), and their count, for Entered()
  // to look at without the lock.
  std::atomic<std::size_t> m_nIgnored{0};
  CIgnoreMarks m_ignores VULFIX_GUARDED_BY(m_mutex){m_nFd, m_nIgnoredEvents, m_nIgnored};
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
    start.status = Status::Failure(
        "fanotify: " + ErrorText(nError) +
            (nError == EINVAL ? std::string(" (reporting directories by handle needs Linux 5.9)")
                              : EpermHint(nError, CAP_SYS_ADMIN, "CAP_SYS_ADMIN", "fanotify_init")),
        nError);
    return start;
  }
  auto pSource = std::make_unique<CFanotifySource>(
      nFd, bWriters, bPidFds, kTreeEvents | (bContent ? kContentEvents : std::uint64_t{0}));
  pSource->FindSeenInPart(vecRoots);
  if (const Status pumped = pSource->StartPump(bReadAhead); !pumped.Ok()) {
    start.status = pumped.Within("fanotify");
    return start;
  }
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
    } else if (const Status marked = pSource->MarkFileSystem(strRoot); !marked.Ok()) {
      nError = marked.Errno();
      start.status =
          Status::Failure(strRoot + ": fanotify cannot mark its file system: " + ErrorText(nError) +
                              EpermHint(nError, CAP_SYS_ADMIN, "CAP_SYS_ADMIN", "fanotify_mark"),
                          nError);
    } else if (const int nOpened = open_by_handle_at(nRoot, handle.Get(), O_PATH | O_CLOEXEC);
               nOpened < 0) {
      nError = errno;
      start.status = Status::Failure(
          strRoot + ": cannot open a file handle: " + ErrorText(nError) +
              EpermHint(nError, CAP_DAC_READ_SEARCH, "CAP_DAC_READ_SEARCH", "open_by_handle_at"),
          nError);
    } else {
      close(nOpened);
      // Unnamed, the file systems mounted below it cannot be found: told as not watched.
      std::string strCanonical;
      if (const Status named = DirectoryPathOf(nRoot, strCanonical); named.Ok()) {
        vecCanonical.push_back(std::move(strCanonical));
      } else if (!bOneFileSystem) {
        start.vecUnwatched.push_back({strRoot, named.Within("the mounts below it")});
      }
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
          if (const Status marked = pSource->MarkFileSystem(strPoint); !marked.Ok()) {
            start.vecUnwatched.push_back({strPoint, marked});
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
