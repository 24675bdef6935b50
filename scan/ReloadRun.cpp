#include "ReloadRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "ErrorText.h"
#include "ExitCode.h"
#include "report/Messages.h"
#include "watch/FeedIdentity.h"
#include "watch/ReloadAnswer.h"

namespace vulfix_scan {

namespace {

// A descriptor closed at the end of its scope.
struct Fd {
  int n = -1;
  ~Fd() {
    if (n >= 0) {
      close(n);
    }
  }
};

// What /proc tells of a process, read before it is sent anything.
struct ProcessFacts {
  std::string strName;            // its name, as /proc/PID/status gives it (the program's file)
  uid_t nUid = 0;                 // its effective user
  bool bHoldsHangUp = false;      // SIGHUP blocked, so that it cannot end the process
  bool bWatch = false;            // --watch among its arguments (before any "--")
  unsigned long long nStart = 0;  // ProcessStart()
};

// Whether the command line in /proc/PID/cmdline (`strPid`) asks for a watch: "--watch" among the
// arguments, which the parser takes only whole, before a "--" that ends the options. What a
// watch is started with fits in kMostRead; past that, an argument is not looked for.
Status ReadWatchArgument(const std::string& strPid, bool& bWatch) {
  constexpr std::size_t kMostRead = 1u << 20;
  const std::string strFile = "/proc/" + strPid + "/cmdline";
  Fd file{open(strFile.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.n < 0) {
    return Status::FromErrno(errno, strFile);
  }
  std::string strArgs;
  char buffer[16 * 1024];
  for (ssize_t nRead;
       strArgs.size() < kMostRead && (nRead = read(file.n, buffer, sizeof buffer)) != 0;) {
    if (nRead < 0 && errno != EINTR) {
      return Status::FromErrno(errno, strFile);
    }
    strArgs.append(buffer, nRead > 0 ? static_cast<std::size_t>(nRead) : 0);
  }
  bWatch = false;
  // The first is the program's own name.
  for (std::size_t nAt = strArgs.find('\0');
       nAt != std::string::npos && nAt + 1 < strArgs.size();) {
    const std::size_t nEnd = strArgs.find('\0', nAt + 1);
    const std::string strArg =
        strArgs.substr(nAt + 1, nEnd == std::string::npos ? nEnd : nEnd - nAt - 1);
    if (strArg == "--") {
      break;
    }
    if (strArg == "--watch") {
      bWatch = true;
      break;
    }
    nAt = nEnd;
  }
  return {};
}

// The facts of process `strPid` ("self" for this one).
Status ReadProcess(const std::string& strPid, ProcessFacts& facts) {
  const std::string strFile = "/proc/" + strPid + "/status";
  Fd file{open(strFile.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.n < 0) {
    return Status::FromErrno(errno, strFile);
  }
  // A few dozen short lines; what is past this is of no interest.
  std::string strText(16 * 1024, '\0');
  const ssize_t nRead = read(file.n, strText.data(), strText.size());
  if (nRead < 0) {
    return Status::FromErrno(errno, strFile);
  }
  strText.resize(static_cast<std::size_t>(nRead));
  bool bName = false;
  bool bUid = false;
  bool bMask = false;
  for (std::size_t nStart = 0; nStart < strText.size();) {
    std::size_t nEnd = strText.find('\n', nStart);
    if (nEnd == std::string::npos) {
      nEnd = strText.size();
    }
    const std::string strLine = strText.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    const std::size_t nColon = strLine.find(":\t");
    if (nColon == std::string::npos) {
      continue;
    }
    const std::string strField = strLine.substr(0, nColon);
    const char* const pszValue = strLine.c_str() + nColon + 2;
    char* pszEnd = nullptr;
    if (strField == "Name") {
      facts.strName = pszValue;
      bName = true;
    } else if (strField == "Uid") {  // real, effective, saved, file system
      std::strtoul(pszValue, &pszEnd, 10);
      facts.nUid = static_cast<uid_t>(std::strtoul(pszEnd, &pszEnd, 10));
      bUid = pszEnd != nullptr && *pszEnd == '\t';
    } else if (strField == "SigBlk") {  // in hex, signal N at bit N - 1
      const unsigned long long nMask = std::strtoull(pszValue, &pszEnd, 16);
      facts.bHoldsHangUp = (nMask & (1ULL << (SIGHUP - 1))) != 0;
      bMask = pszEnd != pszValue;
    }
  }
  facts.nStart = ProcessStart(strPid == "self" ? getpid() : std::atoll(strPid.c_str()));
  if (!bName || !bUid || !bMask || facts.nStart == 0) {
    return Status::Failure(strFile + ": not what the kernel writes there");
  }
  return ReadWatchArgument(strPid, facts.bWatch);
}

// Why process `nPid`, as `facts` tell it, is not a watch that SIGHUP asks to load its rules
// again, or "": it is another program, which SIGHUP may ask for something else entirely (a
// service manager to load its configuration), or a run of this one that is no watch, which it
// would end (a scan holds SIGHUP too, while it starts).
std::string NoWatch(long long nPid, const ProcessFacts& facts, const ProcessFacts& self) {
  const std::string strProcess = "process " + std::to_string(nPid) + " (" + facts.strName + ")";
  if (facts.strName != self.strName) {
    return strProcess + " is not " + self.strName;
  }
  if (!facts.bWatch) {
    return strProcess + " is no watch: it runs without --watch";
  }
  if (!facts.bHoldsHangUp) {
    return strProcess + " does not hold SIGHUP, which would end it";
  }
  return {};
}

// Whether `answer` is the watch's (`nPid`, started at `nStart`) answer to a load begun at
// `nAskedUsec` or later.
bool Answers(const ReloadAnswer& answer, long long nPid, unsigned long long nStart,
             const std::string& strBoot, long long nAskedUsec) {
  return answer.nPid == nPid && answer.nStart == nStart &&
         (answer.strBoot.empty() || strBoot.empty() || answer.strBoot == strBoot) &&
         answer.nLoadUsec >= nAskedUsec;
}

int Told(const ReloadAnswer& answer) {
  if (answer.bLoaded) {
    Log(LogLevel::kInfo, "reload", answer.strMessage, {{"sha256", answer.strDigest}});
    return kExitMatch;
  }
  std::vector<LogField> vecFields;
  if (!answer.strDigest.empty()) {
    vecFields.push_back({"sha256", answer.strDigest});
  }
  vecFields.push_back({"kept_sha256", answer.strKeptDigest});
  Log(LogLevel::kError, "reject", "reload refused: " + answer.strMessage, vecFields);
  return kExitError;
}

}  // namespace

int RunReload(const Options& options) {
  const std::string strDirectory = StateDirectory(options.strStateDirectory);
  if (strDirectory.empty()) {
    Complain(
        "--reload reads the watch's answer in its state directory: give --state-directory=DIR "
        "or $STATE_DIRECTORY (a unit's StateDirectory=)");
    return kExitError;
  }
  const long long nPid = options.nReloadPid;
  const std::string strPid = std::to_string(nPid);
  Fd process{static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(nPid), 0))};
  if (process.n < 0) {
    Complain("--reload " + strPid + ": " + ErrorText(errno));
    return kExitError;
  }
  // Only a watch is sent SIGHUP: the process the descriptor holds, as long as it has not ended
  // once /proc has been read (its PID is not given to another before then).
  ProcessFacts target;
  ProcessFacts self;
  if (const Status read = ReadProcess(strPid, target); !read.Ok()) {
    Complain("--reload " + strPid + ": cannot tell whether it is a watch: " + read.Why());
    return kExitError;
  }
  if (const Status read = ReadProcess("self", self); !read.Ok()) {
    Complain("--reload: " + read.Why());
    return kExitError;
  }
  pollfd ended = {process.n, POLLIN, 0};
  if (poll(&ended, 1, 0) > 0) {
    Complain("--reload " + strPid + ": the process ended");
    return kExitError;
  }
  if (const std::string strWhy = NoWatch(nPid, target, self); !strWhy.empty()) {
    Complain("--reload " + strPid + ": " + strWhy + "; nothing sent");
    return kExitError;
  }
  // Watched before the signal is sent, so that no answer can come unseen.
  Fd changes{inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
  if (changes.n < 0 || inotify_add_watch(changes.n, strDirectory.c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    Complain("--reload: cannot watch " + strDirectory + ": " + ErrorText(errno));
    return kExitError;
  }
  const std::string strBoot = BootId();
  const long long nAskedUsec = MonotonicMicroseconds();
  if (syscall(SYS_pidfd_send_signal, process.n, SIGHUP, nullptr, 0) != 0) {
    const int nError = errno;
    Complain("--reload " + strPid + ": " + ErrorText(nError) +
             (nError == EPERM ? " (the watch runs as uid " + std::to_string(target.nUid) + ")"
                              : std::string()));
    return kExitError;
  }
  const long long nDeadlineUsec = nAskedUsec + kReloadPatienceSeconds * 1000000LL;
  Status last;  // why what the directory held was not the answer, when it held something
  const auto answered = [&](ReloadAnswer& answer) {
    const Status read = ReadReloadAnswer(strDirectory, nPid, target.nUid, answer);
    if (read.Errno() != ENOENT) {
      last = read;
    }
    return read.Ok() && Answers(answer, nPid, target.nStart, strBoot, nAskedUsec);
  };
  for (;;) {
    ReloadAnswer answer;
    if (answered(answer)) {
      return Told(answer);
    }
    const long long nLeftMs = (nDeadlineUsec - MonotonicMicroseconds()) / 1000;
    pollfd fds[2] = {{changes.n, POLLIN, 0}, {process.n, POLLIN, 0}};
    const int nReady = nLeftMs > 0 ? poll(fds, 2, static_cast<int>(nLeftMs)) : 0;
    if (nReady < 0 && errno == EINTR) {
      continue;
    }
    if (nReady <= 0) {
      Complain("--reload: the watch " + strPid + " gave no answer in " +
               std::to_string(kReloadPatienceSeconds) + " s" +
               (last.Ok() ? std::string() : " (" + last.Why() + ")"));
      return kExitError;
    }
    if ((fds[1].revents & POLLIN) != 0) {  // ended; an answer it gave just before counts
      if (answered(answer)) {
        return Told(answer);
      }
      Complain("--reload: the watch " + strPid + " ended before it answered");
      return kExitError;
    }
    char buffer[4096];
    while (read(changes.n, buffer, sizeof buffer) > 0) {
    }
  }
}

}  // namespace vulfix_scan
