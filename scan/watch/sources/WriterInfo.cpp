#include "watch/sources/WriterInfo.h"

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

Writer WriterOf(int nPid, int nPidFd) {
  Writer writer;
  writer.nPid = nPid;
  if (nPidFd == FAN_NOPIDFD) {  // the kernel could make none: the process had ended
    writer.pszUnknown = "ended";
    return writer;
  }
  // Three calls, on the way from a write to its record: the owner of /proc/PID is the
  // process's effective user, the one its writes are made as.
  char szPath[48];
  std::snprintf(szPath, sizeof szPath, "/proc/%d", nPid);
  struct stat process {};
  const bool bUid = stat(szPath, &process) == 0;
  writer.nUid = bUid ? static_cast<unsigned>(process.st_uid) : 0;
  std::snprintf(szPath, sizeof szPath, "/proc/%d/exe", nPid);
  char szExe[4096];
  const ssize_t nExe = readlink(szPath, szExe, sizeof szExe);
  if (nExe > 0 && static_cast<std::size_t>(nExe) < sizeof szExe) {
    writer.strExe.assign(szExe, static_cast<std::size_t>(nExe));
  }
  pollfd ended{nPidFd, POLLIN, 0};
  const bool bRunning = nPidFd >= 0 && poll(&ended, 1, 0) == 0;
  const bool bAlive = nPidFd < 0 ? kill(nPid, 0) == 0 || errno == EPERM : bRunning;
  writer.bKnown = bUid && !writer.strExe.empty() && bAlive;
  if (!writer.bKnown) {
    writer.pszUnknown = bAlive ? "hidden" : "ended";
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
