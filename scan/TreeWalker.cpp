/*
 * Walks a directory tree with a stack of open directory streams, one for each level between the
 * root and the directory being read. Run() reads one entry at a time from the top stream and
 * passes it to Visit(), which reports a regular file to the visitor or has Enter() push a
 * directory, so a subdirectory is finished before its parent goes on. A single path buffer is
 * shared by all levels and cut back before each read. Errors go to the visitor and the walk
 * continues; only OnFile() returning false ends it early.
 */
#include "TreeWalker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace vulfix_scan {

namespace {

std::string ErrorText(int nError) {
  return std::generic_category().message(nError);
}

// One directory being listed.
struct Frame {
  DIR* pDir;
  std::size_t nPathLength;  // the length of its path text in the walk's path buffer
  dev_t nDevice;
  ino_t nInode;
};

class CWalk {
 public:
  CWalk(const std::string& strRoot, bool bFollow, ITreeVisitor& visitor)
      : m_strPath(strRoot), m_bFollow(bFollow), m_visitor(visitor) {}

  ~CWalk() {
    // Streams are still open here when the visitor ended the walk early.
    for (const Frame& frame : m_vecStack) {
      closedir(frame.pDir);
    }
  }

  CWalk(const CWalk&) = delete;
  CWalk& operator=(const CWalk&) = delete;

  bool Run() {
    Enter(AT_FDCWD, m_strPath.c_str());
    while (!m_vecStack.empty()) {
      Frame& frame = m_vecStack.back();
      // Drops what the previous entry appended: with "src" on top (length 3), "src/lib/a.c"
      // becomes "src" again.
      m_strPath.resize(frame.nPathLength);
      // readdir() returns null both at the end and on failure; only errno, cleared beforehand,
      // tells them apart.
      errno = 0;
      const dirent* pEntry = readdir(frame.pDir);
      if (pEntry == nullptr) {
        if (errno != 0) {
          m_visitor.OnError(m_strPath, ErrorText(errno));
        }
        closedir(frame.pDir);
        m_vecStack.pop_back();
        continue;
      }
      const char* pszName = pEntry->d_name;
      if (pszName[0] == '.' && (pszName[1] == '\0' || (pszName[1] == '.' && pszName[2] == '\0'))) {
        continue;
      }
      // A root such as "/" already ends in the separator, so its entry becomes "/etc", not
      // "//etc".
      if (m_strPath.empty() || m_strPath.back() != '/') {
        m_strPath += '/';
      }
      m_strPath += pszName;
      // Visit() may grow the stack and so invalidate `frame`, which must not be used after this
      // call.
      if (!Visit(dirfd(frame.pDir), pszName, pEntry->d_type)) {
        return false;
      }
    }
    return true;
  }

 private:
  // Handles one entry of the directory `nDirFd`, whose path is in m_strPath.
  bool Visit(int nDirFd, const char* pszName, unsigned char nType) {
    if (nType == DT_UNKNOWN || (nType == DT_LNK && m_bFollow)) {
      struct stat info;
      const bool bLink = nType == DT_LNK;
      if (fstatat(nDirFd, pszName, &info, bLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        m_visitor.OnError(m_strPath,
                          (bLink ? "cannot follow symbolic link: " : "") + ErrorText(errno));
        return true;
      }
      nType = S_ISDIR(info.st_mode)   ? DT_DIR
              : S_ISREG(info.st_mode) ? DT_REG
              : S_ISLNK(info.st_mode) ? DT_LNK
                                      : DT_UNKNOWN;
    }
    if (nType == DT_REG) {
      return m_visitor.OnFile(m_strPath);
    }
    if (nType == DT_DIR) {
      Enter(nDirFd, pszName);
    }
    return true;
  }

  // Opens a directory and, unless it is already being walked, puts it on the stack.
  void Enter(int nParentFd, const char* pszName) {
    // Without bFollow, an entry replaced by a link since it was listed fails to open; the root may
    // be a link.
    const int nFlags =
        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (m_bFollow || nParentFd == AT_FDCWD ? 0 : O_NOFOLLOW);
    const int nFd = openat(nParentFd, pszName, nFlags);
    if (nFd < 0) {
      m_visitor.OnError(m_strPath, ErrorText(errno));
      return;
    }
    struct stat info {};
    if (m_bFollow) {
      if (fstat(nFd, &info) != 0) {
        m_visitor.OnError(m_strPath, ErrorText(errno));
        close(nFd);
        return;
      }
      // Only directories still on the stack count, so one reached twice by separate routes is
      // walked twice.
      const auto itSame = std::find_if(m_vecStack.begin(), m_vecStack.end(), [&](const Frame& f) {
        return f.nDevice == info.st_dev && f.nInode == info.st_ino;
      });
      if (itSame != m_vecStack.end()) {
        const std::string strAncestor =
            m_strPath.substr(0, std::max<std::size_t>(itSame->nPathLength, 1));
        m_visitor.OnError(m_strPath, "file system loop: the same directory as " + strAncestor +
                                         ", not walked again");
        close(nFd);
        return;
      }
    }
    // On success the stream owns nFd and closedir() releases it; on failure it must be closed
    // here.
    DIR* pDir = fdopendir(nFd);
    if (pDir == nullptr) {
      m_visitor.OnError(m_strPath, ErrorText(errno));
      close(nFd);
      return;
    }
    m_vecStack.push_back({pDir, m_strPath.size(), info.st_dev, info.st_ino});
  }

  std::string m_strPath;  // the path of the entry being visited
  bool m_bFollow;
  ITreeVisitor& m_visitor;
  std::vector<Frame> m_vecStack;
};

}  // namespace

bool CTreeWalker::Walk(const std::string& strRoot, ITreeVisitor& visitor) const {
  CWalk walk(strRoot, m_bFollow, visitor);
  return walk.Run();
}

}  // namespace vulfix_scan
