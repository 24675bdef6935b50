#include "watch/FeedIdentity.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

Status NextGeneration(const std::string& strDirectory, unsigned long long& nGeneration) {
  nGeneration = 0;
  const std::string strFile = strDirectory + "/generation";
  std::string strText;
  unsigned long long nLast = 0;
  if (const Status read = ReadSmallFile(strFile, 32, strText); read.Ok()) {
    char* pszEnd = nullptr;
    errno = 0;
    nLast = std::strtoull(strText.c_str(), &pszEnd, 10);
    if (strText.empty() || strText[0] < '0' || strText[0] > '9' || errno != 0 ||
        (*pszEnd != '\0' && *pszEnd != '\n') || nLast == ULLONG_MAX) {
      return Status::Failure(strFile + ": not a generation's number");
    }
  } else if (read.Errno() != ENOENT) {
    return read;
  }
  const std::string strNew = strFile + ".new";
  const int nFd = open(strNew.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (nFd < 0) {
    return Status::FromErrno(errno, strNew);
  }
  const std::string strNumber = std::to_string(nLast + 1) + "\n";
  const bool bWritten =
      write(nFd, strNumber.data(), strNumber.size()) == static_cast<ssize_t>(strNumber.size()) &&
      fsync(nFd) == 0;
  const int nWriteError = errno;
  close(nFd);
  // A ".new" left where its removal fails is truncated by the next start's open.
  if (!bWritten) {
    unlink(strNew.c_str());
    return Status::FromErrno(nWriteError, strNew);
  }
  if (rename(strNew.c_str(), strFile.c_str()) != 0) {
    const int nError = errno;
    unlink(strNew.c_str());
    return Status::FromErrno(nError, strFile);
  }
  // The rename itself made lasting, so that no restart after a crash counts the same again. As
  // far as the file system lets it: the new number is in place either way, and a directory that
  // cannot be opened or synced costs only that guarantee, which no caller could restore.
  if (const int nDirectory = open(strDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      nDirectory >= 0) {
    [[maybe_unused]] const int nSynced = fsync(nDirectory);
    close(nDirectory);
  }
  nGeneration = nLast + 1;
  return {};
}

}  // namespace vulfix_scan
