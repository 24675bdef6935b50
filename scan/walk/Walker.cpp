#include "walk/Walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ErrorText.h"
#include "walk/ParallelWalk.h"
#include "walk/WalkStart.h"

namespace vulfix_scan {

namespace {

// One entry of a directory listing, with what the walk needs to know of it.
struct Entry {
  std::string strName;
  unsigned char nType = DT_UNKNOWN;  // after links are followed with -L
  bool bExecutable = false;          // looked at only when -t x asks
  bool bEmpty = false;               // a regular file of size 0; looked at only when -t e asks
  // The errno value when the entry could not be examined (or followed): one kept for every
  // entry, so a bare int, made a Status when Visit() tells it.
  int nError = 0;
};

// A directory on the walk's current branch.
struct Frame {
  std::vector<Entry> vecEntries;
  std::size_t nNext = 0;
  std::size_t nPathLength = 0;  // of its path text in the walk's path buffer
  long long nDepth = 0;         // the root is 0
  dev_t nDevice = 0;
  ino_t nInode = 0;
  int nFd = -1;  // -1 once given up
};

class CWalk {
 public:
  // `nDescriptors`: the most descriptors the walk may hold at once, its start's included.
  // `pBuffer`: where listings are read, the calling thread's; null: one of the walk's own, made
  // when the first directory is listed.
  CWalk(WalkStart start, const WalkOptions& options, IWalkVisitor& visitor, ISplitter* pSplitter,
        unsigned nDescriptors, ListingBuffer* pBuffer)
      : m_pBuffer(pBuffer),
        m_start(std::move(start)),
        m_strPath(m_start.strPath),
        m_options(options),
        m_visitor(visitor),
        m_pSplitter(pSplitter),
        m_nRootLength(m_start.nRootLength),
        m_nRootDevice(m_start.nRootDevice),
        m_nFrameDescriptors(std::max(nDescriptors, 2u) - 1) {
    m_bNeedStat = (options.nTypes & (kTypeExecutable | kTypeEmpty)) != 0;
  }

  ~CWalk() {
    for (const Frame& frame : m_vecStack) {
      if (frame.nFd >= 0) {
        close(frame.nFd);
      }
    }
  }

  CWalk(const CWalk&) = delete;
  CWalk& operator=(const CWalk&) = delete;

  bool Run() {
    struct stat info {};
    int nFd = m_start.directory.Release();
    if (nFd < 0) {  // the root: a link given as the root is followed
      nFd = OpenDirectory(AT_FDCWD, m_strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, info);
      if (nFd < 0) {
        return true;  // reported
      }
      m_nRootDevice = info.st_dev;
    } else if (fstat(nFd, &info) != 0) {
      ReportError(errno);
      close(nFd);
      return true;
    }
    // Kept while the walk runs: a directory whose descriptor was given up is opened again from
    // here, one name at a time.
    m_start.directory = CDescriptor(fcntl(nFd, F_DUPFD_CLOEXEC, 0));
    if (m_start.directory.Get() < 0) {
      ReportError(errno);
      close(nFd);
      return true;
    }
    if (!m_start.strOnly.empty()) {
      if (!PushOnly(nFd, info)) {
        return true;
      }
    } else if (!Push(nFd, info, m_start.nDepth)) {
      return false;
    }
    while (!m_vecStack.empty()) {
      Frame& frame = m_vecStack.back();
      if (frame.nNext == frame.vecEntries.size()) {
        Pop();
        continue;
      }
      const Entry& entry = frame.vecEntries[frame.nNext++];
      m_strPath.resize(frame.nPathLength);
      if (m_strPath.empty() || m_strPath.back() != '/') {
        m_strPath += '/';
      }
      m_strPath += entry.strName;
      if (!Visit(entry, frame.nDepth + 1)) {
        return false;
      }
    }
    return true;
  }

 private:
  bool Excluded(bool bDirectory) const {
    return m_options.pExcludes != nullptr &&
           m_options.pExcludes->ExcludesPath(m_strPath, m_nRootLength, bDirectory);
  }

  bool Selected(unsigned char nType, bool bExecutable, bool bEmpty) const {
    return SelectedKind(m_options.nTypes, nType, bExecutable, bEmpty);
  }

  // Makes the start's directory, open on `nFd`, a frame whose one entry is the start's strOnly,
  // without listing it. False when that entry is no longer there.
  bool PushOnly(int nFd, const struct stat& info) {
    Frame frame;
    frame.nPathLength = m_strPath.size();
    frame.nDepth = m_start.nDepth;
    frame.nDevice = info.st_dev;
    frame.nInode = info.st_ino;
    frame.nFd = nFd;
    Entry entry;
    entry.strName = m_start.strOnly;
    struct stat entryInfo {};
    if (fstatat(nFd, entry.strName.c_str(), &entryInfo, AT_SYMLINK_NOFOLLOW) != 0) {
      close(nFd);
      return false;  // gone
    }
    entry.nType = DirentTypeOf(entryInfo.st_mode);
    Examine(nFd, entry);
    frame.vecEntries.push_back(std::move(entry));
    m_vecStack.push_back(std::move(frame));
    if (!m_start.bEnterOnly) {
      m_nLeafDepth = m_start.nDepth + 1;
    }
    return true;
  }

  // Reports the failure `nError` (an errno value) under the current path.
  void ReportError(int nError) { m_visitor.OnError(m_strPath, Status::FromErrno(nError)); }

  bool Visit(const Entry& entry, long long nDepth) {
    if (entry.nError != 0) {
      m_visitor.OnError(
          m_strPath, Status::FromErrno(entry.nError,
                                       entry.nType == DT_LNK ? "cannot follow symbolic link" : ""));
      return true;
    }
    const bool bDirectory = entry.nType == DT_DIR;
    if (m_options.nMaxDepth >= 0 && nDepth > m_options.nMaxDepth) {
      return true;
    }
    if (Excluded(bDirectory)) {
      return true;
    }
    if (!bDirectory) {
      return !Selected(entry.nType, entry.bExecutable, entry.bEmpty) ||
             m_visitor.OnEntry(m_strPath, entry.nType);
    }
    const bool bAtMaxDepth = m_options.nMaxDepth >= 0 && nDepth == m_options.nMaxDepth;
    if (bAtMaxDepth || nDepth == m_nLeafDepth) {
      // Not entered: as a selected directory it is reported. At the depth limit it is empty or
      // not as far as we know; the one entry WalkEntry() visits is looked into, as the walk that
      // enters it would see it.
      const bool bEmpty =
          !bAtMaxDepth && (m_options.nTypes & kTypeEmpty) != 0 && HoldsNothing(entry.strName);
      return !Selected(DT_DIR, false, bEmpty) || m_visitor.OnEntry(m_strPath, DT_DIR);
    }
    return Enter(entry.strName, nDepth);
  }

  // Opens the directory `pszName` (relative to `nAtFd`) and fills `info` from it; on failure
  // reports it under the current path and returns -1.
  int OpenDirectory(int nAtFd, const char* pszName, int nFlags, struct stat& info) {
    const int nFd = openat(nAtFd, pszName, nFlags);
    if (nFd < 0) {
      ReportError(errno);
      return -1;
    }
    if (fstat(nFd, &info) != 0) {
      ReportError(errno);
      close(nFd);
      return -1;
    }
    return nFd;
  }

  // Whether the subdirectory `strName` of the top frame is one the walk would enter and find
  // empty.
  bool HoldsNothing(const std::string& strName) {
    const int nParentFd = ParentFd();
    if (nParentFd < 0) {
      return false;
    }
    const int nFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (m_options.bFollow ? 0 : O_NOFOLLOW);
    const CDescriptor directory(openat(nParentFd, strName.c_str(), nFlags));
    struct stat info {};
    if (directory.Get() < 0 || fstat(directory.Get(), &info) != 0 ||
        (m_options.bOneFileSystem && info.st_dev != m_nRootDevice)) {
      return false;
    }
    bool bAny = false;
    const Status listed =
        ReadListing(directory.Get(), Buffer(), [&bAny](const char*, unsigned char) {
          bAny = true;
          return false;
        });
    return listed.Ok() && !bAny;  // unreadable, it is not known to be empty
  }

  // Opens the subdirectory `strName` of the top frame and walks into it, or hands it over.
  bool Enter(const std::string& strName, long long nDepth) {
    const int nParentFd = ParentFd();
    if (nParentFd < 0) {
      return true;  // reported
    }
    const int nFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (m_options.bFollow ? 0 : O_NOFOLLOW);
    struct stat info {};
    int nFd = openat(nParentFd, strName.c_str(), nFlags);
    // Out of descriptors (a low limit, or other threads holding many): the walk makes do with
    // fewer, giving up those of the frames nearest its start, down to its parent's.
    while (nFd < 0 && (errno == EMFILE || errno == ENFILE) && ShedDescriptor()) {
      nFd = openat(nParentFd, strName.c_str(), nFlags);
    }
    if (nFd < 0 || fstat(nFd, &info) != 0) {
      ReportError(errno);
      if (nFd >= 0) {
        close(nFd);
      }
      return true;
    }
    if (m_options.bOneFileSystem && info.st_dev != m_nRootDevice) {
      close(nFd);
      return true;
    }
    std::vector<Ancestor> vecBranch;
    if (m_options.bFollow) {
      vecBranch = m_start.vecAncestors;
      for (const Frame& frame : m_vecStack) {
        vecBranch.push_back({frame.nDevice, frame.nInode, frame.nPathLength});
      }
      if (const Ancestor* pAncestor = FindOnBranch(vecBranch, info)) {
        const std::string strAncestor =
            m_strPath.substr(0, std::max<std::size_t>(pAncestor->nPathLength, 1));
        m_visitor.OnError(m_strPath, Status::Failure("file system loop: the same directory as " +
                                                     strAncestor + ", not walked again"));
        close(nFd);
        return true;
      }
    }
    if (m_pSplitter != nullptr && m_pSplitter->WantsWork()) {
      // Handed over open: the walk that takes it never looks its path up again.
      WalkStart start;
      start.strPath = m_strPath;
      start.nDepth = nDepth;
      start.nRootLength = m_nRootLength;
      start.nRootDevice = m_nRootDevice;
      start.vecAncestors = std::move(vecBranch);
      start.directory = CDescriptor(nFd);
      m_pSplitter->Hand(std::move(start));
      return true;
    }
    return Push(nFd, info, nDepth);
  }

  // Reads the directory open on `nFd` whole, and makes it the top frame. Returns false when the
  // visitor ended the walk (an empty directory selected with -t e is reported here).
  bool Push(int nFd, const struct stat& info, long long nDepth) {
    Frame frame;
    frame.nPathLength = m_strPath.size();
    frame.nDepth = nDepth;
    frame.nDevice = info.st_dev;
    frame.nInode = info.st_ino;
    frame.nFd = nFd;
    if (!m_visitor.OnDirectory(m_strPath, nFd, nDepth)) {
      close(nFd);
      return false;
    }
    if (!List(frame)) {
      close(nFd);
      return true;
    }
    if (frame.vecEntries.empty() && nDepth > 0 && Selected(DT_DIR, false, true)) {
      close(nFd);
      return m_visitor.OnEntry(m_strPath, DT_DIR);
    }
    if (nDepth > 0 && (m_options.nTypes & kTypeDirectory) != 0 &&
        (m_options.nTypes & kTypeEmpty) == 0 && !m_visitor.OnEntry(m_strPath, DT_DIR)) {
      close(nFd);
      return false;
    }
    m_vecStack.push_back(std::move(frame));
    // Keep descriptors for the deepest frames only.
    while (m_vecStack.size() - m_nFirstOpen > m_nFrameDescriptors) {
      GiveUpOldest();
    }
    return true;
  }

  void GiveUpOldest() {
    Frame& oldest = m_vecStack[m_nFirstOpen++];
    if (oldest.nFd >= 0) {
      close(oldest.nFd);
      oldest.nFd = -1;
    }
  }

  // Gives up the descriptor of the open frame nearest the start, unless that is the top frame,
  // and keeps one frame fewer open from now on. False when there is none to give up.
  bool ShedDescriptor() {
    if (m_vecStack.size() - m_nFirstOpen <= 1) {
      return false;
    }
    GiveUpOldest();
    m_nFrameDescriptors = std::max<unsigned>(
        1, std::min<unsigned>(m_nFrameDescriptors,
                              static_cast<unsigned>(m_vecStack.size() - m_nFirstOpen)));
    return true;
  }

  void Pop() {
    Frame& frame = m_vecStack.back();
    if (frame.nFd >= 0) {
      close(frame.nFd);
    }
    m_vecStack.pop_back();
    m_nFirstOpen = std::min(m_nFirstOpen, m_vecStack.size());
  }

  // Reads every entry of the frame's directory, examining those the listing leaves unknown. The
  // listing is read off the frame's own descriptor: a second one (for a DIR stream) would cost two
  // more calls that take the descriptor table's lock, which the walking threads share.
  bool List(Frame& frame) {
    const Status listed =
        ReadListing(frame.nFd, Buffer(), [&](const char* pszName, unsigned char nType) {
          Entry entry;
          entry.strName = pszName;
          entry.nType = nType;
          Examine(frame.nFd, entry);
          frame.vecEntries.push_back(std::move(entry));
          return true;
        });
    if (!listed.Ok()) {
      m_visitor.OnError(m_strPath, listed);
      return !frame.vecEntries.empty();  // else nothing is known of it, not even that it is empty
    }
    return true;
  }

  void Examine(int nDirFd, Entry& entry) const {
    const bool bFollowLink = entry.nType == DT_LNK && m_options.bFollow;
    if (entry.nType != DT_UNKNOWN && !bFollowLink && (!m_bNeedStat || entry.nType == DT_DIR)) {
      return;
    }
    struct stat info {};
    if (fstatat(nDirFd, entry.strName.c_str(), &info,
                m_options.bFollow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      entry.nError = errno;
      if (!bFollowLink) {
        entry.nType = DT_REG;  // reported as an error of its own, not of a link
      }
      return;
    }
    const EntryKind kind = KindOf(info);
    entry.nType = kind.nType;
    entry.bExecutable = kind.bExecutable;
    entry.bEmpty = kind.bEmpty;
  }

  // A descriptor of the top frame's directory, opened again from the walk's first directory, one
  // name at a time, if it was given up. -1 (reported) when it cannot be opened or is no longer
  // the same one.
  int ParentFd() {
    Frame& top = m_vecStack.back();
    if (top.nFd >= 0) {
      return top.nFd;
    }
    const int nFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (m_options.bFollow ? 0 : O_NOFOLLOW);
    int nFd = fcntl(m_start.directory.Get(), F_DUPFD_CLOEXEC, 0);
    for (std::size_t i = 0; nFd >= 0 && i < m_vecStack.size(); ++i) {
      Frame& frame = m_vecStack[i];
      if (i > 0) {
        std::size_t nNameStart = m_vecStack[i - 1].nPathLength;
        while (nNameStart < frame.nPathLength && m_strPath[nNameStart] == '/') {
          ++nNameStart;
        }
        const std::string strName = m_strPath.substr(nNameStart, frame.nPathLength - nNameStart);
        const int nChild = openat(nFd, strName.c_str(), nFlags);
        close(nFd);
        nFd = nChild;
        if (nFd < 0) {
          break;
        }
      }
      struct stat info {};
      if (fstat(nFd, &info) != 0 || info.st_dev != frame.nDevice || info.st_ino != frame.nInode) {
        close(nFd);
        nFd = -1;
        errno = ESTALE;
        break;
      }
      // Keep the descriptors of the deepest frames again; the top frame takes the one in hand.
      if (i + 1 == m_vecStack.size()) {
        frame.nFd = nFd;
        nFd = -1;
        m_nFirstOpen = std::min(m_nFirstOpen, i);
        break;
      }
      if (m_vecStack.size() - i <= m_nFrameDescriptors) {
        if (frame.nFd < 0) {
          frame.nFd = fcntl(nFd, F_DUPFD_CLOEXEC, 0);
        }
        if (frame.nFd >= 0) {
          m_nFirstOpen = std::min(m_nFirstOpen, i);
        }
      }
    }
    const int nError = errno;
    if (nFd >= 0) {
      close(nFd);
    }
    if (top.nFd < 0) {
      m_visitor.OnError(m_strPath.substr(0, top.nPathLength),
                        nError == ESTALE
                            ? Status::Failure("directory changed during the walk", nError)
                            : Status::FromErrno(nError));
      top.vecEntries.clear();  // nothing more can be opened below it
      top.nNext = 0;
    }
    return top.nFd;
  }

  ListingBuffer& Buffer() {
    if (m_pBuffer == nullptr) {
      m_pOwnBuffer = std::make_unique<ListingBuffer>();
      m_pBuffer = m_pOwnBuffer.get();
    }
    return *m_pBuffer;
  }

  ListingBuffer* m_pBuffer;
  std::unique_ptr<ListingBuffer> m_pOwnBuffer;  // when none was handed in
  WalkStart m_start;      // its directory is kept open while the walk runs, for ParentFd()
  std::string m_strPath;  // the path of the entry being visited
  const WalkOptions& m_options;
  IWalkVisitor& m_visitor;
  ISplitter* m_pSplitter;
  std::size_t m_nRootLength;  // of the root, for paths relative to it
  dev_t m_nRootDevice;
  unsigned m_nFrameDescriptors;  // the most frames that keep a descriptor
  long long m_nLeafDepth = -1;   // directories this deep are not entered (-1: none)
  bool m_bNeedStat = false;
  std::vector<Frame> m_vecStack;
  std::size_t m_nFirstOpen = 0;  // frames below this index have given up their descriptor
};

}  // namespace

bool WalkFrom(WalkStart start, const WalkOptions& options, IWalkVisitor& visitor,
              ISplitter* pSplitter, unsigned nDescriptors, ListingBuffer* pBuffer) {
  CWalk walk(std::move(start), options, visitor, pSplitter, nDescriptors, pBuffer);
  return walk.Run();
}

}  // namespace vulfix_scan
