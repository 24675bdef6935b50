// The pieces a walk is started from, shared by the walk on one thread and the walk on several;
// not for use outside walk/.
#ifndef MORVILVULFIX_SCAN_WALK_WALKSTART_H_
#define MORVILVULFIX_SCAN_WALK_WALKSTART_H_

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Status.h"
#include "walk/Walker.h"

namespace vulfix_scan {

// An open descriptor, closed with it.
class CDescriptor {
 public:
  CDescriptor() = default;
  explicit CDescriptor(int nFd) : m_nFd(nFd) {}
  ~CDescriptor() { Reset(); }
  CDescriptor(CDescriptor&& other) noexcept : m_nFd(std::exchange(other.m_nFd, -1)) {}
  CDescriptor& operator=(CDescriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      m_nFd = std::exchange(other.m_nFd, -1);
    }
    return *this;
  }
  int Get() const { return m_nFd; }
  int Release() { return std::exchange(m_nFd, -1); }
  void Reset() {
    if (m_nFd >= 0) {
      close(m_nFd);
      m_nFd = -1;
    }
  }

 private:
  int m_nFd = -1;
};

// A directory of an ancestor on the branch above a walk's start.
struct Ancestor {
  dev_t nDevice;
  ino_t nInode;
  std::size_t nPathLength;
};

// Where a walk starts: the root itself, a directory below it handed over by another walk, or one
// entry of a directory below it.
struct WalkStart {
  std::string strPath;                 // of the directory the walk starts in
  long long nDepth = 0;                // of strPath below the root
  std::size_t nRootLength = 0;         // the root's length in strPath
  dev_t nRootDevice = 0;               // valid when `directory` is open
  std::vector<Ancestor> vecAncestors;  // with -L: the directories from the root down to the parent
  CDescriptor directory;               // strPath, open; when not: the root, opened by its path
  std::string strOnly;     // not empty: the directory is not listed, and only this entry is visited
  bool bEnterOnly = true;  // with strOnly: a directory there is walked
};

// Where a walk reads directory listings: as large as the C library's own stream buffer. Each
// thread of a walk has its own.
struct ListingBuffer {
  alignas(struct dirent64) char bytes[32768];
};

// Takes subdirectories off a walk, to be walked elsewhere.
class ISplitter {
 public:
  // Whether a directory about to be entered should be handed over instead.
  virtual bool WantsWork() = 0;
  virtual void Hand(WalkStart start) = 0;

 protected:
  ~ISplitter() = default;
};

// Walks from `start` on the calling thread, holding at most `nDescriptors` descriptors (its
// start's included), handing subdirectories to `pSplitter` (when not null) while it wants them,
// reading listings into `pBuffer` (null: a buffer of the walk's own, made only if it lists a
// directory). Returns false when the visitor ended the walk.
bool WalkFrom(WalkStart start, const WalkOptions& options, IWalkVisitor& visitor,
              ISplitter* pSplitter, unsigned nDescriptors, ListingBuffer* pBuffer);

// The ancestor on `vecBranch` that is the directory `info` describes, or null: with -L, a link
// that leads back up the branch.
inline const Ancestor* FindOnBranch(const std::vector<Ancestor>& vecBranch,
                                    const struct stat& info) {
  for (const Ancestor& ancestor : vecBranch) {
    if (ancestor.nDevice == info.st_dev && ancestor.nInode == info.st_ino) {
      return &ancestor;
    }
  }
  return nullptr;
}

// Reads the listing of the directory open on `nFd` through `buffer`, and calls
// `each(pszName, nType)` with every entry but "." and "..", its dirent type as listed, until
// `each` returns false. Ok once the listing is read to its end or `each` stopped; a failed read
// says why, with its errno.
template <typename Each>
Status ReadListing(int nFd, ListingBuffer& buffer, Each each) {
  for (;;) {
    const ssize_t nRead = getdents64(nFd, buffer.bytes, sizeof buffer.bytes);
    if (nRead < 0 && errno == EINTR) {
      continue;
    }
    if (nRead < 0) {
      return Status::FromErrno(errno);
    }
    if (nRead == 0) {
      return {};
    }
    for (ssize_t nAt = 0; nAt < nRead;) {
      const auto* pEntry = reinterpret_cast<const struct dirent64*>(buffer.bytes + nAt);
      nAt += pEntry->d_reclen;
      const char* pszName = pEntry->d_name;
      const bool bDot =
          pszName[0] == '.' && (pszName[1] == '\0' || (pszName[1] == '.' && pszName[2] == '\0'));
      if (!bDot && !each(pszName, pEntry->d_type)) {
        return {};
      }
    }
  }
}

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WALK_WALKSTART_H_
