#include "ReloadRun.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

// Whether `answer` is the watch `nPid`'s answer to a load begun at `nAskedUsec` or later.
bool Answers(const ReloadAnswer& answer, long long nPid, const std::string& strBoot,
             long long nAskedUsec) {
  return answer.nPid == nPid && answer.strBoot == strBoot && answer.nLoadUsec >= nAskedUsec;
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
  Fd process{static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(nPid), 0))};
  if (process.n < 0) {
    Complain("--reload " + std::to_string(nPid) + ": " + ErrorText(errno));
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
    Complain("--reload " + std::to_string(nPid) + ": " + ErrorText(errno));
    return kExitError;
  }
  const long long nDeadlineUsec = nAskedUsec + kReloadPatienceSeconds * 1000000LL;
  for (;;) {
    ReloadAnswer answer;
    if (ReadReloadAnswer(strDirectory, answer).Ok() && Answers(answer, nPid, strBoot, nAskedUsec)) {
      return Told(answer);
    }
    const long long nLeftMs = (nDeadlineUsec - MonotonicMicroseconds()) / 1000;
    pollfd fds[2] = {{changes.n, POLLIN, 0}, {process.n, POLLIN, 0}};
    const int nReady = nLeftMs > 0 ? poll(fds, 2, static_cast<int>(nLeftMs)) : 0;
    if (nReady < 0 && errno == EINTR) {
      continue;
    }
    if (nReady <= 0) {
      Complain("--reload: the watch " + std::to_string(nPid) + " gave no answer in " +
               std::to_string(kReloadPatienceSeconds) + " s");
      return kExitError;
    }
    if ((fds[1].revents & POLLIN) != 0) {  // ended; an answer it gave just before counts
      if (ReadReloadAnswer(strDirectory, answer).Ok() &&
          Answers(answer, nPid, strBoot, nAskedUsec)) {
        return Told(answer);
      }
      Complain("--reload: the watch " + std::to_string(nPid) + " ended before it answered");
      return kExitError;
    }
    char buffer[4096];
    while (read(changes.n, buffer, sizeof buffer) > 0) {
    }
  }
}

}  // namespace vulfix_scan
