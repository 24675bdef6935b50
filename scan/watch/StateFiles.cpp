#include "watch/StateFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <thread>

#include "watch/FeedIdentity.h"

namespace vulfix_scan {

namespace {

// A descriptor closed at the end of its scope.
class CFd {
 public:
  explicit CFd(int nFd = -1) : m_nFd(nFd) {}
  ~CFd() {
    if (m_nFd >= 0) {
      close(m_nFd);
    }
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return m_nFd; }
  int Release() {
    const int nFd = m_nFd;
    m_nFd = -1;
    return nFd;
  }
  void Reset(int nFd) {
    if (m_nFd >= 0) {
      close(m_nFd);
    }
    m_nFd = nFd;
  }

 private:
  int m_nFd;
};

std::string ModeText(mode_t nMode) {
  char szMode[8];
  std::snprintf(szMode, sizeof szMode, "%04o", static_cast<unsigned>(nMode & 07777));
  return szMode;
}

// Whether `info` is of a directory no one but root and the watch's user may change.
bool OnlyOursToChange(const struct stat& info) {
  return (info.st_uid == 0 || info.st_uid == geteuid()) &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// `strDirectory` opened as a directory in `dir`, with the link at its end followed only when no
// one but root or the watch's user can have made it (see NextGeneration()). `bRefused` says
// whether a failure is one of these checks' (the directory is not to be used) rather than one
// of the system's.
Status OpenLinkedDirectory(const std::string& strDirectory, CFd& dir, bool& bRefused) {
  bRefused = false;
  // A slash at the end would have the link followed, O_NOFOLLOW or not.
  std::string strPath = strDirectory;
  while (strPath.size() > 1 && strPath.back() == '/') {
    strPath.pop_back();
  }
  dir.Reset(open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() >= 0) {
    return {};
  }
  const int nError = errno;
  if (nError != ENOTDIR && nError != ELOOP) {
    return Status::FromErrno(nError, strDirectory);
  }
  // The link's own folder: a name without a slash is in the current one.
  const std::size_t nSlash = strPath.rfind('/');
  const std::string strParent = nSlash == std::string::npos ? "."
                                : nSlash == 0               ? "/"
                                                            : strPath.substr(0, nSlash);
  const std::string strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
  const CFd parent(open(strParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat parentInfo {};
  struct stat link {};
  if (parent.Get() < 0 || fstat(parent.Get(), &parentInfo) != 0 ||
      fstatat(parent.Get(), strName.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(link.st_mode)) {
    return Status::FromErrno(nError, strDirectory);
  }
  bRefused = true;
  if (link.st_uid != 0 && link.st_uid != geteuid()) {
    return Status::Failure(strDirectory + ": a symbolic link another user made (uid " +
                           std::to_string(link.st_uid) + "); name the directory it leads to");
  }
  if (!OnlyOursToChange(parentInfo)) {
    return Status::Failure(strDirectory + ": a symbolic link in " + strParent +
                           ", a directory others may change (uid " +
                           std::to_string(parentInfo.st_uid) + ", mode " +
                           ModeText(parentInfo.st_mode) + "); name the directory it leads to");
  }
  bRefused = false;
  char szTarget[PATH_MAX];
  const ssize_t nLength = readlinkat(parent.Get(), strName.c_str(), szTarget, sizeof szTarget - 1);
  if (nLength <= 0) {
    return Status::FromErrno(nLength < 0 ? errno : EINVAL, strDirectory);
  }
  szTarget[nLength] = '\0';
  // One link, not a chain: what it leads to is opened as the directory itself was.
  dir.Reset(openat(parent.Get(), szTarget, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() < 0) {
    const int nOpenError = errno;
    bRefused = nOpenError == ENOTDIR || nOpenError == ELOOP;
    return bRefused ? Status::Failure(strDirectory + ": leads to " + szTarget +
                                          ", not to a directory (a link to a link is not followed)",
                                      nOpenError)
                    : Status::FromErrno(nOpenError, strDirectory + " (" + szTarget + ")");
  }
  return {};
}

// The most directories above the state directory looked at on the way to the root.
constexpr int kMostAncestors = 1024;

// Whether every directory above the one open on `nDir`, up to the root, is root's or the watch's
// user's, and writable by no one else: else another user could move the state directory, or one
// above it, away, and put one of theirs in its place. One that anyone may write but whose sticky
// bit is set (/tmp) lets no one move what is not theirs, and each below it is root's or ours.
// Walked up through "..", the directories as they are, whatever name led to them; named in
// messages by what the descriptor's path is, as far as it can be read.
Status CheckAncestors(int nDir, const std::string& strDirectory) {
  char szLink[32];
  std::snprintf(szLink, sizeof szLink, "/proc/self/fd/%d", nDir);
  char szReal[PATH_MAX];
  const ssize_t nReal = readlink(szLink, szReal, sizeof szReal - 1);
  std::string strReal = nReal > 0 && szReal[0] == '/'
                            ? std::string(szReal, static_cast<std::size_t>(nReal))
                            : std::string();
  struct stat below {};
  if (fstat(nDir, &below) != 0) {
    return Status::FromErrno(errno, strDirectory);
  }
  CFd current(fcntl(nDir, F_DUPFD_CLOEXEC, 0));
  for (int nLevel = 1; current.Get() >= 0 && nLevel <= kMostAncestors; ++nLevel) {
    CFd parent(openat(current.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (parent.Get() < 0 || fstat(parent.Get(), &info) != 0) {
      return Status::FromErrno(errno, strDirectory + ": a directory above it");
    }
    if (info.st_dev == below.st_dev && info.st_ino == below.st_ino) {
      return {};  // the root, its own parent
    }
    const std::size_t nSlash = strReal.rfind('/');
    strReal = nSlash == std::string::npos ? std::string() : strReal.substr(0, nSlash);
    const std::string strName = !strReal.empty() ? strReal
                                : nSlash == 0    ? std::string("/")
                                                 : std::to_string(nLevel) + " levels above it";
    const bool bOthersWrite =
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
    if ((info.st_uid != 0 && info.st_uid != geteuid()) || bOthersWrite) {
      return Status::Failure(strDirectory + ": " + strName +
                             ", a directory above it, others may change (uid " +
                             std::to_string(info.st_uid) + ", mode " + ModeText(info.st_mode) +
                             "), who could put another directory in its place; make it root's "
                             "or the watch's user's, writable by no one else");
    }
    below = info;
    current.Reset(parent.Release());
  }
  return Status::Failure(strDirectory + ": more than " + std::to_string(kMostAncestors) +
                         " directories above it");
}

// The state directory opened in `dir`, checked: the watch's user's, and no one else may write it
// or one above it (`bRefused` then, as for a link OpenLinkedDirectory() refuses).
Status OpenStateDirectory(const std::string& strDirectory, CFd& dir, bool& bRefused) {
  if (Status opened = OpenLinkedDirectory(strDirectory, dir, bRefused); !opened.Ok()) {
    return opened;
  }
  struct stat info {};
  if (fstat(dir.Get(), &info) != 0) {
    return Status::FromErrno(errno, strDirectory);
  }
  bRefused = true;
  if (info.st_uid != geteuid()) {
    return Status::Failure(strDirectory + ": owned by uid " + std::to_string(info.st_uid) +
                           ", not by the watch's user (uid " + std::to_string(geteuid()) + ")");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Status::Failure(strDirectory + ": its group or others may write it (mode " +
                           ModeText(info.st_mode) + ")");
  }
  if (Status above = CheckAncestors(dir.Get(), strDirectory); !above.Ok()) {
    return above;
  }
  bRefused = false;
  return {};
}

// Takes the directory's lock, waiting at most `patience` for another start to let it go.
Status LockDirectory(int nDirectory, const std::string& strDirectory,
                     std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(nDirectory, LOCK_EX | LOCK_NB) == 0) {
      return {};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return Status::FromErrno(errno, strDirectory + ": cannot lock it");
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Status::Failure(strDirectory + ": locked by another start for " +
                                 std::to_string(patience.count()) + " ms",
                             EWOULDBLOCK);
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// What is at a name that is not a plain file, in words.
Status NotPlain(const std::string& strFile, const struct stat& info) {
  const char* pszWhat = S_ISLNK(info.st_mode)    ? "a symbolic link"
                        : S_ISDIR(info.st_mode)  ? "a directory"
                        : S_ISFIFO(info.st_mode) ? "a FIFO"
                        : S_ISSOCK(info.st_mode) ? "a socket"
                                                 : "a device";
  return Status::Failure(strFile + ": not a plain file (" + pszWhat + ")");
}

}  // namespace

CStateDirectory::~CStateDirectory() {
  if (m_nFd >= 0) {
    close(m_nFd);
  }
}

Status CStateDirectory::Open(const std::string& strDirectory, bool& bRefused) {
  if (m_nFd >= 0) {
    close(m_nFd);
    m_nFd = -1;
  }
  m_strPath = strDirectory;
  CFd dir;
  if (Status opened = OpenStateDirectory(strDirectory, dir, bRefused); !opened.Ok()) {
    return opened;
  }
  m_nFd = dir.Release();
  return {};
}

Status CStateDirectory::OpenToRead(const std::string& strDirectory) {
  if (m_nFd >= 0) {
    close(m_nFd);
  }
  m_strPath = strDirectory;
  m_nFd = open(strDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return m_nFd >= 0 ? Status() : Status::FromErrno(errno, strDirectory);
}

Status CStateDirectory::Lock(std::chrono::milliseconds patience) {
  return LockDirectory(m_nFd, m_strPath, patience);
}

Status CStateDirectory::Read(const char* pszName, std::size_t nMax, bool bWhole,
                             std::string& strOut, bool& bHave) const {
  strOut.clear();
  bHave = false;
  const std::string strFile = m_strPath + "/" + pszName;
  struct stat named {};
  if (fstatat(m_nFd, pszName, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status() : Status::FromErrno(errno, strFile);
  }
  if (!S_ISREG(named.st_mode)) {
    return NotPlain(strFile, named);
  }
  // Swapped for something else since: looked at again through the descriptor, never waited on.
  const CFd file(openat(m_nFd, pszName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (file.Get() < 0 || fstat(file.Get(), &info) != 0) {
    return Status::FromErrno(errno, strFile);
  }
  if (!S_ISREG(info.st_mode)) {
    return NotPlain(strFile, info);
  }
  if (bWhole && static_cast<unsigned long long>(info.st_size) > nMax) {
    return Status::Failure(strFile + ": larger than " + std::to_string(nMax) + " bytes (" +
                           std::to_string(info.st_size) + ")");
  }
  // With `bWhole`, one byte past the size it had, to see it grow while it is read.
  const std::size_t nSize = static_cast<std::size_t>(info.st_size);
  const std::size_t nLimit = bWhole ? nSize + 1 : nMax;
  strOut.resize(nLimit);
  std::size_t nHave = 0;
  while (nHave < nLimit) {
    const ssize_t n = read(file.Get(), &strOut[nHave], nLimit - nHave);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Status::FromErrno(errno, strFile);
    }
    if (n == 0) {
      break;
    }
    nHave += static_cast<std::size_t>(n);
  }
  if (bWhole && nHave != nSize) {
    return Status::Failure(strFile + ": changed while it was read");
  }
  strOut.resize(nHave);
  bHave = true;
  return {};
}

Status CStateDirectory::Replace(const char* pszName, std::string_view text,
                                const std::function<std::string()>& temporaryName) const {
  std::string strName;
  CFd file;
  for (int nTry = 0; nTry < 16 && file.Get() < 0; ++nTry) {
    strName = temporaryName();
    file.Reset(openat(m_nFd, strName.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (file.Get() < 0 && errno != EEXIST) {
      return Status::FromErrno(errno, m_strPath + "/" + strName);
    }
  }
  if (file.Get() < 0) {
    return Status::Failure(m_strPath + ": no new name for " + pszName, EEXIST);
  }
  int nError = 0;
  for (std::size_t nDone = 0; nDone < text.size() && nError == 0;) {
    const ssize_t n = write(file.Get(), text.data() + nDone, text.size() - nDone);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      nError = n < 0 ? errno : EIO;
    } else {
      nDone += static_cast<std::size_t>(n);
    }
  }
  if (nError == 0 && fsync(file.Get()) != 0) {
    nError = errno;
  }
  file.Reset(-1);
  if (nError == 0 && renameat(m_nFd, strName.c_str(), m_nFd, pszName) != 0) {
    nError = errno;
  }
  if (nError != 0) {
    unlinkat(m_nFd, strName.c_str(), 0);  // its name only: no link is followed
    return Status::FromErrno(nError, m_strPath + "/" + pszName);
  }
  // The rename itself made lasting, as far as the file system lets it.
  [[maybe_unused]] const int nSynced = fsync(m_nFd);
  return {};
}

Status CStateDirectory::Remove(const char* pszName) const {
  if (unlinkat(m_nFd, pszName, 0) != 0 && errno != ENOENT) {  // the name only: no link followed
    return Status::FromErrno(errno, m_strPath + "/" + pszName);
  }
  [[maybe_unused]] const int nSynced = fsync(m_nFd);
  return {};
}

std::string RandomStateName(const char* pszName) {
  return "." + std::string(pszName) + "." + NewInstance().substr(0, 16);
}

}  // namespace vulfix_scan
