#include "watch/FileLook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vulfix_scan {

namespace {

// Closes a descriptor as it goes out of scope, unless taken.
class CHeld {
 public:
  explicit CHeld(int nFd) : m_nFd(nFd) {}
  ~CHeld() {
    if (m_nFd >= 0) {
      close(m_nFd);
    }
  }
  CHeld(const CHeld&) = delete;
  CHeld& operator=(const CHeld&) = delete;
  int Get() const { return m_nFd; }
  void Reset(int nFd) {
    if (m_nFd >= 0) {
      close(m_nFd);
    }
    m_nFd = nFd;
  }
  int Take() {
    const int nFd = m_nFd;
    m_nFd = -1;
    return nFd;
  }

 private:
  int m_nFd;
};

}  // namespace

const CFileLook::Root* CFileLook::RootOf(const std::string& strPath, std::size_t& nAfter) const {
  const Root* pBest = nullptr;
  for (const Root& root : m_vecRoots) {
    const std::string& strRoot = root.strPath;
    if (strPath.compare(0, strRoot.size(), strRoot) != 0) {
      continue;
    }
    const bool bSelf = strPath.size() == strRoot.size();
    const bool bBelow =
        !root.bFile && !bSelf && (strRoot.back() == '/' || strPath[strRoot.size()] == '/');
    if ((bSelf || bBelow) && (pBest == nullptr || strRoot.size() > pBest->strPath.size())) {
      pBest = &root;
      nAfter = strRoot.size();
    }
  }
  return pBest;
}

Status CFileLook::Look(const std::string& strPath, FileFacts& facts, int* pFd) const {
  std::size_t nAt = 0;
  const Root* pRoot = RootOf(strPath, nAt);
  if (pRoot == nullptr) {
    return Status::FromErrno(EXDEV);
  }
  struct stat info {};
  if (nAt == strPath.size()) {
    // The root itself: a file given as a root, through a link given there.
    CHeld entry(open(strPath.c_str(), O_PATH | O_CLOEXEC));
    if (entry.Get() < 0 || fstat(entry.Get(), &info) != 0) {
      return Status::FromErrno(errno);
    }
    facts = FactsOf(info);
    if (pFd != nullptr) {
      *pFd = entry.Take();
    }
    return {};
  }
  // A link given as a directory root is followed, as the walk follows it.
  CHeld directory(open(pRoot->strPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (directory.Get() < 0) {
    return Status::FromErrno(errno);
  }
  const int nNoFollow = m_bFollow ? 0 : O_NOFOLLOW;
  for (;;) {
    while (nAt < strPath.size() && strPath[nAt] == '/') {
      ++nAt;
    }
    const std::size_t nEnd = strPath.find('/', nAt);
    const std::string strName = strPath.substr(nAt, nEnd == std::string::npos ? nEnd : nEnd - nAt);
    if (strName.empty() || strName == "." || strName == "..") {
      return Status::FromErrno(ENOENT);  // no walk names an entry so
    }
    if (nEnd == std::string::npos || nEnd + 1 == strPath.size()) {
      CHeld entry(openat(directory.Get(), strName.c_str(), O_PATH | O_CLOEXEC | nNoFollow));
      if (entry.Get() < 0 || fstat(entry.Get(), &info) != 0) {
        return Status::FromErrno(errno);
      }
      facts = FactsOf(info);
      if (pFd != nullptr) {
        *pFd = entry.Take();
      }
      return {};
    }
    const int nNext =
        openat(directory.Get(), strName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | nNoFollow);
    if (nNext < 0) {
      // A link where the walk went through a directory: not the way it took.
      return Status::FromErrno(errno == ELOOP || errno == ENOTDIR ? ENOENT : errno);
    }
    directory.Reset(nNext);
    nAt = nEnd + 1;
  }
}

}  // namespace vulfix_scan
