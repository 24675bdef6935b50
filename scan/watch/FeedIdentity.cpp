#include "watch/FeedIdentity.h"

#include "watch/StateFiles.h"

#include <fcntl.h>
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

// The last generation kept in `dir`, in `nLast`, and `bHave` whether there is one; `bEnded`
// when it is the largest a generation may be, past which no start can count. A failure: there
// is a file, but not one to count from.
Status ReadLastGeneration(const CStateDirectory& dir, bool& bHave, bool& bEnded,
                          unsigned long long& nLast) {
  bHave = false;
  bEnded = false;
  nLast = 0;
  std::string strText;
  bool bThere = false;
  if (Status read = dir.Read(kGenerationFile, kMaxGenerationText + 1, false, strText, bThere);
      !read.Ok() || !bThere) {
    return read;
  }
  const std::string strFile = dir.Path() + "/" + kGenerationFile;
  const std::size_t nHave = strText.size();
  // Digits, a newline at most after them, and a number a start can count past: one past the
  // largest is the count at its end (`bEnded`); more than that no start gave.
  std::size_t nDigits = 0;
  unsigned long long nValue = 0;
  bool bFits = true;
  while (nDigits < nHave && strText[nDigits] >= '0' && strText[nDigits] <= '9') {
    const unsigned nDigit = static_cast<unsigned>(strText[nDigits] - '0');
    bFits = bFits && nValue <= (kLastCountable + 1 - nDigit) / 10;
    nValue = bFits ? nValue * 10 + nDigit : nValue;
    ++nDigits;
  }
  const bool bEnds = nDigits == nHave || (nDigits + 1 == nHave && strText[nDigits] == '\n');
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

unsigned long long RealTimeMicroseconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long nMicroseconds =
      std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  return nMicroseconds > 0 ? static_cast<unsigned long long>(nMicroseconds) : 1;
}

std::string RandomTemporaryName() {
  return RandomStateName(kGenerationFile);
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
  CStateDirectory dir;
  bool bRefused = false;
  if (Status opened = dir.Open(strDirectory, bRefused); !opened.Ok()) {
    if (bRefused) {
      return opened;
    }
    generation.uncounted = opened;
    return {};
  }
  if (Status locked = dir.Lock(system.lockPatience); !locked.Ok()) {
    generation.uncounted = locked;
    return {};
  }
  const std::string strFile = strDirectory + "/" + kGenerationFile;
  bool bHave = false;
  bool bEnded = false;
  unsigned long long nLast = 0;
  const Status read = ReadLastGeneration(dir, bHave, bEnded, nLast);
  if (bEnded) {  // every generation after it would be taken for older
    return Status::Failure(strFile + ": the count is at its end (" + std::to_string(nLast) +
                           "); a generation past it would be taken for an older one");
  }
  if (bHave) {
    generation.nValue = std::max(generation.nValue, nLast + 1);
  }
  const Status kept =
      dir.Replace(kGenerationFile, std::to_string(generation.nValue) + "\n", system.temporaryName);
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
