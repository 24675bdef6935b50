#include "watch/sources/WriterInfo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "watch/sources/FanotifyRecords.h"

namespace vulfix_scan {

namespace {

// The budget of pidfds held, where the limit of descriptors allows.
constexpr int kMaxHeldPidFds = 256;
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

}  // namespace

namespace {

// Reads the small file `pszName` of the process directory `nProcess` into `szText` (at most
// `nSize` - 1 bytes, NUL-ended); false when it cannot be read (ESRCH: the process has gone).
bool ReadProcessFile(int nProcess, const char* pszName, char* szText, std::size_t nSize) {
  const int nFd = openat(nProcess, pszName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (nFd < 0) {
    return false;
  }
  std::size_t nHave = 0;
  while (nHave + 1 < nSize) {
    const ssize_t n = read(nFd, szText + nHave, nSize - 1 - nHave);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    nHave += static_cast<std::size_t>(n);
  }
  close(nFd);
  szText[nHave] = '\0';
  return nHave > 0;
}

// The second number on the line of /proc/PID/status that starts with `pszKey` ("Uid:": real,
// effective, saved, file system): the effective one.
bool EffectiveId(const char* pszStatus, const char* pszKey, unsigned& nId) {
  const char* pszLine = std::strstr(pszStatus, pszKey);
  if (pszLine == nullptr || (pszLine != pszStatus && pszLine[-1] != '\n')) {
    return false;
  }
  unsigned long nReal = 0;
  unsigned long nEffective = 0;
  if (std::sscanf(pszLine + std::strlen(pszKey), "%lu %lu", &nReal, &nEffective) != 2) {
    return false;
  }
  nId = static_cast<unsigned>(nEffective);
  return true;
}

// A number alone in a file of the process directory (loginuid, sessionid), or Writer::kUnset.
unsigned long long NumberIn(int nProcess, const char* pszName) {
  char szText[32];
  if (!ReadProcessFile(nProcess, pszName, szText, sizeof szText)) {
    return Writer::kUnset;
  }
  char* pszEnd = nullptr;
  const unsigned long long nValue = std::strtoull(szText, &pszEnd, 10);
  return pszEnd != szText && (*pszEnd == '\n' || *pszEnd == '\0') ? nValue : Writer::kUnset;
}

}  // namespace

Writer WriterOf(int nPid, int nPidFd) {
  Writer writer;
  writer.nPid = nPid;
  if (nPidFd == FAN_NOPIDFD) {  // the kernel could make none: the process had ended
    writer.pszUnknown = "ended";
    return writer;
  }
  // Its directory is opened once, and everything is read relative to it: once open it stands for
  // that one process, and a read through it fails once the process has gone, even when its pid
  // has been given to another since. That it was still the writer's when it was opened, the
  // pidfd tells after the open (a pid is given again only once its process has ended); without
  // one, whether the pid runs then.
  char szPath[32];
  std::snprintf(szPath, sizeof szPath, "/proc/%d", nPid);
  const int nProcess = open(szPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  pollfd ended{nPidFd, POLLIN, 0};
  const bool bAlive = nPidFd >= 0 ? poll(&ended, 1, 0) == 0 : kill(nPid, 0) == 0 || errno == EPERM;
  if (nProcess < 0 || !bAlive) {
    if (nProcess >= 0) {
      close(nProcess);
    }
    writer.pszUnknown = bAlive ? "hidden" : "ended";
    return writer;
  }
  char szStatus[4096];
  const bool bStatus = ReadProcessFile(nProcess, "status", szStatus, sizeof szStatus) &&
                       EffectiveId(szStatus, "Uid:", writer.nUid) &&
                       EffectiveId(szStatus, "Gid:", writer.nGid);
  char szExe[4096];
  const ssize_t nExe = readlinkat(nProcess, "exe", szExe, sizeof szExe);
  if (nExe > 0 && static_cast<std::size_t>(nExe) < sizeof szExe) {
    writer.strExe.assign(szExe, static_cast<std::size_t>(nExe));
  }
  writer.nLoginUid = NumberIn(nProcess, "loginuid");
  writer.nSession = NumberIn(nProcess, "sessionid");
  close(nProcess);
  writer.bKnown = bStatus && !writer.strExe.empty();
  if (!writer.bKnown) {
    // Gone while it was read (a zombie has no program), or not shown to this process.
    const bool bRunning = nPidFd >= 0 ? poll(&ended, 1, 0) == 0 : kill(nPid, 0) == 0;
    writer.pszUnknown = bRunning ? "hidden" : "ended";
    writer.nUid = writer.nGid = 0;
    writer.nLoginUid = writer.nSession = Writer::kUnset;
    writer.strExe.clear();
  }
  return writer;
}

CPidFdBudget::CPidFdBudget(bool bPidFds) : m_bPidFds(bPidFds), m_nMax(MaxHeldPidFds()) {}

std::size_t CPidFdBudget::ReadBytes() const {
  return m_bPidFds ? std::max<std::size_t>(kLargestEventBytes,
                                           static_cast<std::size_t>(m_nMax) * kSmallestEventBytes)
                   : std::size_t{1} << 16;
}

void CPidFdBudget::Settle(char* p, std::size_t nBytes, bool bAll) {
  if (!m_bPidFds) {
    return;
  }
  ForEachPidFd(p, nBytes, [this, bAll](std::uint64_t nMask, int& nPidFd) {
    if (nPidFd < 0) {
      return;
    }
    if (!bAll && (nMask & kWriterEvents) != 0 && m_nHeld.load() < m_nMax) {
      ++m_nHeld;
      return;
    }
    close(nPidFd);
    nPidFd = (nMask & kWriterEvents) != 0 ? kNoPidFd : FAN_NOPIDFD;
  });
}

void CPidFdBudget::Release(char* p, std::size_t nBytes) {
  if (!m_bPidFds) {
    return;
  }
  ForEachPidFd(p, nBytes, [this](std::uint64_t, int& nPidFd) {
    if (nPidFd >= 0) {
      close(nPidFd);
      --m_nHeld;
      nPidFd = FAN_NOPIDFD;
    }
  });
}

void CPidFdBudget::Close(int nPidFd) {
  if (nPidFd >= 0) {
    close(nPidFd);
    --m_nHeld;
  }
}

}  // namespace vulfix_scan
