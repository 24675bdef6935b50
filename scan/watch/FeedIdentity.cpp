#include "watch/FeedIdentity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vulfix_scan {

namespace {

// Reads at most `nMax` bytes of the file `strPath` into `strOut`.
Status ReadSmallFile(const std::string& strPath, std::size_t nMax, std::string& strOut) {
  strOut.clear();
  const int nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (nFd < 0) {
    return Status::FromErrno(errno, strPath);
  }
  char buffer[256];
  int nError = 0;
  while (strOut.size() < nMax) {
    const ssize_t n = read(nFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      nError = errno;
      break;
    }
    if (n == 0) {
      break;
    }
    strOut.append(buffer, static_cast<std::size_t>(n));
  }
  close(nFd);
  return nError != 0 ? Status::FromErrno(nError, strPath) : Status();
}

bool IsHex32(const std::string& str) {
  return str.size() == 32 && str.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

const char* GenerationFromName(GenerationFrom eFrom) {
  return eFrom == GenerationFrom::kCount ? "count" : "clock";
}

std::string NewInstance() {
  unsigned char bytes[16] = {};
  std::size_t nHave = 0;
  while (nHave < sizeof bytes) {
    const ssize_t nGot = getrandom(bytes + nHave, sizeof bytes - nHave, 0);
    if (nGot <= 0) {
      break;
    }
    nHave += static_cast<std::size_t>(nGot);
  }
  if (nHave < sizeof bytes) {  // no entropy to be had: the time and the process, then
    const auto nNow = std::chrono::system_clock::now().time_since_epoch().count();
    std::snprintf(reinterpret_cast<char*>(bytes), sizeof bytes, "%llx%x",
                  static_cast<unsigned long long>(nNow), static_cast<unsigned>(getpid()));
  }
  std::string strHex;
  char szByte[3];
  for (const unsigned char nByte : bytes) {
    std::snprintf(szByte, sizeof szByte, "%02x", nByte);
    strHex += szByte;
  }
  return strHex;
}

std::string MachineId(const char* pszFile) {
  std::string strText;
  if (!ReadSmallFile(pszFile, 64, strText).Ok()) {
    return {};
  }
  while (!strText.empty() && (strText.back() == '\n' || strText.back() == ' ')) {
    strText.pop_back();
  }
  return IsHex32(strText) ? strText : std::string();
}

std::string HostName() {
  char szName[HOST_NAME_MAX + 1] = {};
  if (gethostname(szName, sizeof szName - 1) != 0) {
    return {};
  }
  return szName;
}

std::string StateDirectory(const std::string& strGiven) {
  if (!strGiven.empty()) {
    return strGiven;
  }
  const char* pszDirectories = std::getenv("STATE_DIRECTORY");
  if (pszDirectories == nullptr) {
    return {};
  }
  const char* pszColon = std::strchr(pszDirectories, ':');
  return pszColon != nullptr ? std::string(pszDirectories, pszColon) : std::string(pszDirectories);
}

namespace {

constexpr const char* kGenerationFile = "generation";
// The largest number kept that a start counts past: one more still fits in a signed 64-bit
// integer, as a SQL bigint or a JSON reader's int64 takes it.
constexpr unsigned long long kLastCountable = static_cast<unsigned long long>(INT64_MAX) - 1;
// The longest text of a generation: 19 digits and a newline. A longer file is not one.
constexpr std::size_t kMaxGenerationText = 20;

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

// The state directory opened in `dir`, checked: the watch's user's, and no one else may write it
// (`bRefused` then, as for a link OpenLinkedDirectory() refuses).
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

// The last generation kept in the directory `nDirectory` (`strFile` its file, for messages), in
// `nLast`, and `bHave` whether there is one; `bEnded` when it is the largest a generation may be,
// past which no start can count. A failure: there is a file, but not one to count from.
Status ReadLastGeneration(int nDirectory, const std::string& strFile, bool& bHave, bool& bEnded,
                          unsigned long long& nLast) {
  bHave = false;
  bEnded = false;
  nLast = 0;
  struct stat named {};
  if (fstatat(nDirectory, kGenerationFile, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status() : Status::FromErrno(errno, strFile);
  }
  const auto notPlain = [&](const struct stat& info) {
    const char* pszWhat = S_ISLNK(info.st_mode)    ? "a symbolic link"
                          : S_ISDIR(info.st_mode)  ? "a directory"
                          : S_ISFIFO(info.st_mode) ? "a FIFO"
                          : S_ISSOCK(info.st_mode) ? "a socket"
                                                   : "a device";
    return Status::Failure(strFile + ": not a plain file (" + pszWhat + ")");
  };
  if (!S_ISREG(named.st_mode)) {
    return notPlain(named);
  }
  const CFd file(openat(nDirectory, kGenerationFile,
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (file.Get() < 0 || fstat(file.Get(), &info) != 0) {
    return Status::FromErrno(errno, strFile);
  }
  if (!S_ISREG(info.st_mode)) {
    return notPlain(info);
  }
  char szText[kMaxGenerationText + 2] = {};
  std::size_t nHave = 0;
  while (nHave < kMaxGenerationText + 1) {
    const ssize_t n = read(file.Get(), szText + nHave, kMaxGenerationText + 1 - nHave);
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
  // Digits, a newline at most after them, and a number a start can count past: one past the
  // largest is the count at its end (`bEnded`); more than that no start gave.
  std::size_t nDigits = 0;
  unsigned long long nValue = 0;
  bool bFits = true;
  while (nDigits < nHave && szText[nDigits] >= '0' && szText[nDigits] <= '9') {
    const unsigned nDigit = static_cast<unsigned>(szText[nDigits] - '0');
    bFits = bFits && nValue <= (kLastCountable + 1 - nDigit) / 10;
    nValue = bFits ? nValue * 10 + nDigit : nValue;
    ++nDigits;
  }
  const bool bEnds = nDigits == nHave || (nDigits + 1 == nHave && szText[nDigits] == '\n');
  if (nDigits == 0 || !bEnds || !bFits) {
    return Status::Failure(strFile + ": not a generation's number" +
                           (nHave == 0        ? std::string(" (empty)")
                            : !bFits && bEnds ? " (past " + std::to_string(kLastCountable + 1) + ")"
                                              : std::string()));
  }
  bEnded = nValue > kLastCountable;
  bHave = true;
  nLast = nValue;
  return {};
}

// Writes `nGeneration` in the generation's place: into a file of a new name made beside it, that
// nothing else can have made (O_EXCL) nor lead elsewhere (O_NOFOLLOW), synced, then renamed over
// it, and the directory synced.
Status KeepGeneration(int nDirectory, const std::string& strDirectory,
                      unsigned long long nGeneration, const GenerationSystem& system) {
  std::string strName;
  CFd file;
  for (int nTry = 0; nTry < 16 && file.Get() < 0; ++nTry) {
    strName = system.temporaryName();
    file.Reset(openat(nDirectory, strName.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (file.Get() < 0 && errno != EEXIST) {
      return Status::FromErrno(errno, strDirectory + "/" + strName);
    }
  }
  if (file.Get() < 0) {
    return Status::Failure(strDirectory + ": no new name for the generation's file", EEXIST);
  }
  const std::string strNumber = std::to_string(nGeneration) + "\n";
  int nError = 0;
  if (write(file.Get(), strNumber.data(), strNumber.size()) !=
      static_cast<ssize_t>(strNumber.size())) {
    nError = errno != 0 ? errno : EIO;
  } else if (fsync(file.Get()) != 0) {
    nError = errno;
  }
  file.Reset(-1);
  if (nError == 0 && renameat(nDirectory, strName.c_str(), nDirectory, kGenerationFile) != 0) {
    nError = errno;
  }
  if (nError != 0) {
    unlinkat(nDirectory, strName.c_str(), 0);  // its name only: no link is followed
    return Status::FromErrno(nError, strDirectory + "/" + kGenerationFile);
  }
  // The rename itself made lasting, so that no restart after a crash counts the same again, as
  // far as the file system lets it: the number is in place either way, and a crash that undid it
  // leaves the next start the clock, which has gone on.
  [[maybe_unused]] const int nSynced = fsync(nDirectory);
  return {};
}

unsigned long long RealTimeMicroseconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long nMicroseconds =
      std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  return nMicroseconds > 0 ? static_cast<unsigned long long>(nMicroseconds) : 1;
}

std::string RandomTemporaryName() {
  return "." + std::string(kGenerationFile) + "." + NewInstance().substr(0, 16);
}

}  // namespace

GenerationSystem SystemGeneration() {
  GenerationSystem system;
  system.nowMicroseconds = RealTimeMicroseconds;
  system.temporaryName = RandomTemporaryName;
  return system;
}

Status NextGeneration(const std::string& strDirectory, Generation& generation,
                      const GenerationSystem& system) {
  generation = Generation();
  generation.nValue = std::min(system.nowMicroseconds(), kLastCountable + 1);
  if (strDirectory.empty()) {
    return {};
  }
  CFd dir;
  bool bRefused = false;
  if (Status opened = OpenStateDirectory(strDirectory, dir, bRefused); !opened.Ok()) {
    if (bRefused) {
      return opened;
    }
    generation.uncounted = opened;
    return {};
  }
  if (Status locked = LockDirectory(dir.Get(), strDirectory, system.lockPatience); !locked.Ok()) {
    generation.uncounted = locked;
    return {};
  }
  const std::string strFile = strDirectory + "/" + kGenerationFile;
  bool bHave = false;
  bool bEnded = false;
  unsigned long long nLast = 0;
  const Status read = ReadLastGeneration(dir.Get(), strFile, bHave, bEnded, nLast);
  if (bEnded) {  // every generation after it would be taken for older
    return Status::Failure(strFile + ": the count is at its end (" + std::to_string(nLast) +
                           "); a generation past it would be taken for an older one");
  }
  if (bHave) {
    generation.nValue = std::max(generation.nValue, nLast + 1);
  }
  const Status kept = KeepGeneration(dir.Get(), strDirectory, generation.nValue, system);
  if (bHave && kept.Ok()) {
    generation.eFrom = GenerationFrom::kCount;
  }
  // Ok for a directory that had no generation yet, whose first one is then the clock's.
  generation.uncounted = read.Ok() ? kept
                         : kept.Ok()
                             ? read
                             : Status::Failure(read.Why() + "; " + kept.Why(), kept.Errno());
  // Held until the clock has passed the generation given, so that the next start, under the
  // lock, or one that cannot take it, takes a later one from the clock too. Not where the count
  // is far ahead of a clock set back: the count keeps the order there.
  for (int nSpin = 0; nSpin < 20000 && system.nowMicroseconds() <= generation.nValue &&
                      generation.nValue - system.nowMicroseconds() < 2000;
       ++nSpin) {
    std::this_thread::yield();
  }
  return {};  // the lock goes with the descriptor
}

}  // namespace vulfix_scan
