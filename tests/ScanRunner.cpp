/*
 * Runs a program as a child process for the tests and collects its output and exit status.
 * RunWith() makes one complete run: it prepares the arguments and pipes, forks, lets Exec() set up
 * the child, and has Pump() move the data before StatusOf() reaps it. CScanSession starts a child
 * the same way but keeps it running between calls, holding its descriptors and gathered output
 * until Finish(). The remaining helpers check whether fanotify and mounts are available, handle
 * scratch files and notice when a directory is opened.
 */
#include "ScanRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <system_error>

extern char** environ;

namespace vulfix_test {

namespace {

std::string ProgramOf(const RunSpec& spec) {
  return spec.strProgram.empty() ? VULFIX_SCAN_PATH : spec.strProgram;
}

std::vector<std::string> Argv(const RunSpec& spec, const std::vector<std::string>& vecArgs) {
  std::vector<std::string> vecArgv = {ProgramOf(spec)};
  vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
  return vecArgv;
}

// The pointers refer to the strings' own buffers, so `vecStrings` must outlive the result and stay
// unchanged. The closing null ends the array for execve().
std::vector<char*> Pointers(std::vector<std::string>& vecStrings) {
  std::vector<char*> vecPointers;
  for (std::string& str : vecStrings) {
    vecPointers.push_back(str.data());
  }
  vecPointers.push_back(nullptr);
  return vecPointers;
}

// The test's environment with `vecEnv` set on top.
std::vector<std::string> Environment(const std::vector<std::string>& vecEnv) {
  std::vector<std::string> vecOut;
  for (char** p = environ; *p != nullptr; ++p) {
    const std::string strEntry = *p;
    const std::string strName = strEntry.substr(0, strEntry.find('='));
    bool bOverridden = false;
    for (const std::string& strSet : vecEnv) {
      // Comparing one character more than the name takes in the '=', so only whole names match:
      // for an inherited PATH, "PATH=/bin" overrides it and "PATHS=1" does not.
      bOverridden = bOverridden || strSet.compare(0, strName.size() + 1, strName + "=") == 0;
    }
    if (!bOverridden) {
      vecOut.push_back(strEntry);
    }
  }
  vecOut.insert(vecOut.end(), vecEnv.begin(), vecEnv.end());
  return vecOut;
}

int StatusOf(pid_t nPid) {
  int nStatus = 0;
  while (waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is told as a shell tells it: SIGKILL, 9, gives 137.
  return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
}

// In the child: writes `pszBefore`, the number `n` when `bNumber`, and `pszAfter` to the file
// `pszPath`; false when it cannot.
bool WriteTo(const char* pszPath, const char* pszBefore, bool bNumber = false, unsigned long n = 0,
             const char* pszAfter = "") {
  // The text is put together by hand in a fixed buffer, because allocating or formatting through
  // stdio is not safe between fork and exec. At most 32 characters come from `pszBefore` and 20
  // from the number, which leaves room for `pszAfter`.
  char szText[96];
  std::size_t nAt = 0;
  for (const char* p = pszBefore; *p != '\0' && nAt < 32; ++p) {
    szText[nAt++] = *p;
  }
  char szDigits[24];
  std::size_t nDigits = 0;
  // Digits come out lowest first and are reversed below: 120 is stored as '0', '2', '1'. The test
  // for no digits yet lets 0 be written as "0".
  while (bNumber && (nDigits == 0 || n != 0)) {
    szDigits[nDigits++] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  while (nDigits > 0) {
    szText[nAt++] = szDigits[--nDigits];
  }
  for (const char* p = pszAfter; *p != '\0' && nAt < sizeof szText; ++p) {
    szText[nAt++] = *p;
  }
  const int nFd = open(pszPath, O_WRONLY | O_CLOEXEC);
  // The text goes out in a single write, as the kernel requires for the id maps.
  const bool bWritten = nFd >= 0 && write(nFd, szText, nAt) == static_cast<ssize_t>(nAt);
  if (nFd >= 0) {
    close(nFd);
  }
  return bWritten;
}

// In the child: a user namespace of its own, where it is root, with its inotify watches held to
// `nWatches`.
bool LimitInotifyWatches(long nWatches) {
  // The ids are read before unshare(): inside the new namespace they show as the overflow id until
  // a map is written.
  const uid_t nUid = getuid();
  const gid_t nGid = getgid();
  if (unshare(CLONE_NEWUSER) != 0) {
    return false;
  }
  // Without privilege outside the namespace, the kernel refuses a gid_map until setgroups is
  // denied, so this write comes first.
  WriteTo("/proc/self/setgroups", "deny");
  WriteTo("/proc/self/gid_map", "0 ", true, nGid, " 1");  // its group matters not
  // For user 1000 the map reads "0 1000 1": id 0 inside stands for 1000 outside, for a range of
  // one id.
  return WriteTo("/proc/self/uid_map", "0 ", true, nUid, " 1") &&
         WriteTo("/proc/sys/user/max_inotify_watches", "", true,
                 static_cast<unsigned long>(nWatches));
}

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void Exec(const RunSpec& spec, char** argv, char** envp, int nIn, int nOut, int nErr) {
  // The copies dup2() makes do not inherit close-on-exec, so the standard streams survive execve()
  // while the pipe ends they came from are closed by it.
  if (nIn >= 0) {
    dup2(nIn, 0);
  }
  if (nOut >= 0) {
    dup2(nOut, 1);
  } else {
    close(1);
  }
  dup2(nErr, 2);
  // The parent ignores SIGPIPE, and an ignored signal stays ignored across execve(); the default
  // has to be restored explicitly.
  signal(SIGPIPE, spec.bIgnoreSigpipe ? SIG_IGN : SIG_DFL);
  // Hard and soft limit are set together, so that an unprivileged program cannot raise its limit
  // again.
  if (spec.nFileLimit > 0) {
    const rlimit limit = {static_cast<rlim_t>(spec.nFileLimit),
                          static_cast<rlim_t>(spec.nFileLimit)};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (spec.nAddressSpace > 0) {
    const rlimit limit = {static_cast<rlim_t>(spec.nAddressSpace),
                          static_cast<rlim_t>(spec.nAddressSpace)};
    setrlimit(RLIMIT_AS, &limit);
  }
  // Each step that fails has its own exit status: 126 for the directory, 125 for the inotify
  // limit, 124 for the user and 127 for execve(). _exit() is used because exit() would run the
  // parent's exit handlers and flush its copied stdio buffers.
  if (!spec.strCwd.empty() && chdir(spec.strCwd.c_str()) != 0) {
    _exit(126);
  }
  if (spec.nInotifyWatches > 0 && !LimitInotifyWatches(spec.nInotifyWatches)) {
    _exit(125);
  }
  // The order matters: once setuid() has given up root, the groups can no longer be changed. The
  // one number serves as both group and user id.
  if (spec.nUser >= 0 &&
      (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(spec.nUser)) != 0 ||
       setuid(static_cast<uid_t>(spec.nUser)) != 0)) {
    _exit(124);
  }
  execve(ProgramOf(spec).c_str(), argv, envp);
  _exit(127);
}

// Feeds the input to `nIn`, burst by burst, and reads `nOut` and `nErr` (either may be -1)
// until both end.
void Pump(const RunSpec& spec, int nIn, int nOut, int nErr, RunResult& result) {
  // `strInput` is the piece being sent, `nWritten` how much of it is out, and `nBurst` the index
  // of the next later burst. With later input {"b", "c"}, "b" is taken no sooner than kBurstPause
  // after the start, and "c" no sooner than kBurstPause after "b".
  std::size_t nBurst = 0;
  std::string strInput = spec.strInput;
  auto nextBurst = std::chrono::steady_clock::time_point::max();
  std::size_t nWritten = 0;
  if (!spec.vecLaterInput.empty()) {
    nextBurst = std::chrono::steady_clock::now() + kBurstPause;
  }
  bool bProducing = static_cast<bool>(spec.produceInput);
  // The next piece of a produced input, once the last one is written.
  const auto produce = [&] {
    if (bProducing && nWritten == strInput.size()) {
      bProducing = spec.produceInput(strInput);
      nWritten = 0;
      // Whatever the producer leaves in the string when it returns false is dropped, so its last
      // piece must come with true and the end with a further call.
      if (!bProducing) {
        strInput.clear();
      }
    }
  };
  // This fetches a piece only when spec.strInput is empty; otherwise that text is sent first and
  // the produced pieces follow it.
  produce();
  // With nothing to send, the pipe is closed at once, so that a child reading its input sees the
  // end.
  if (strInput.empty() && spec.vecLaterInput.empty() && nIn >= 0) {
    close(nIn);
    nIn = -1;
  }
  // poll() passes over negative descriptors, so -1 marks a stream that is absent or finished. The
  // loop runs until both outputs have ended, even if input is left over.
  pollfd fds[3] = {{nOut, POLLIN, 0}, {nErr, POLLIN, 0}, {nIn, POLLOUT, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const bool bWaiting = nWritten == strInput.size() && nBurst < spec.vecLaterInput.size();
    if (bWaiting && std::chrono::steady_clock::now() >= nextBurst) {
      strInput = spec.vecLaterInput[nBurst++];
      nWritten = 0;
      nextBurst = std::chrono::steady_clock::now() + kBurstPause;
    }
    // Asking for POLLOUT with nothing to write would wake poll() again and again. With no events
    // asked for, it still reports an error when the reader is gone.
    fds[2].events = nWritten < strInput.size() ? POLLOUT : 0;
    poll(fds, 3, bWaiting ? 20 : -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) {
        char buffer[1 << 16];
        const ssize_t nRead = read(fds[i].fd, buffer, sizeof buffer);
        // A terminal's master side fails with EIO once the slave is closed, instead of reading 0,
        // so an error counts as the end too.
        if (nRead <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
        } else {
          (i == 0 ? result.strOut : result.strErr).append(buffer, static_cast<std::size_t>(nRead));
        }
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // When poll() reports an error and nothing is left to write, this writes zero bytes and gets
      // 0, which closes the input below.
      const ssize_t n = write(fds[2].fd, strInput.data() + nWritten, strInput.size() - nWritten);
      if (n > 0) {
        nWritten += static_cast<std::size_t>(n);
      }
      produce();
      const bool bLast = nBurst == spec.vecLaterInput.size();
      // Checked after produce(), which has by then put any new piece in place: only when no piece
      // and no burst remains does the child get its end of input.
      if (n <= 0 || (nWritten == strInput.size() && bLast)) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) {
    close(fds[2].fd);
  }
}

}  // namespace

void CWatchSourceTest::ChooseSource(const std::filesystem::path& dir) {
  m_strWith = "--watch-with=" + GetParam();
  if (GetParam() != "fanotify") {
    return;
  }
  const std::string strWhy = FanotifyRefusal(dir);
  if (strWhy.empty()) {
    return;
  }
  // FAIL() and GTEST_SKIP() return from this function alone; the calling test has to check for a
  // failure or skip before it goes on.
  const char* pszRequired = std::getenv("VULFIX_TEST_REQUIRE_FANOTIFY");
  if (pszRequired != nullptr && *pszRequired != '\0') {
    FAIL() << "fanotify is refused where it is required: " << strWhy;
  }
  GTEST_SKIP() << "fanotify is refused: " << strWhy;
}

bool MountOrSay(const char* pszSource, const std::filesystem::path& at, const char* pszType,
                unsigned long nFlags, const char* pszOptions) {
  std::error_code error;
  std::filesystem::create_directories(at, error);
  if (mount(pszSource, at.c_str(), pszType, nFlags, pszOptions) == 0) {
    return true;
  }
  const std::string strWhy = std::string("cannot mount: ") + std::strerror(errno);
  const char* pszRequired = std::getenv("VULFIX_TEST_REQUIRE_MOUNT");
  if (pszRequired != nullptr && *pszRequired != '\0') {
    ADD_FAILURE() << strWhy << ", where mounts are required";
  } else {
    // Only a line is printed and the test is not marked as skipped: the false result lets the
    // caller pass over this one case.
    std::cout << "[  SKIPPED ] a case that mounts: " << strWhy << std::endl;
  }
  return false;
}

std::string FanotifyRefusal(const std::filesystem::path& dir) {
  const int nFd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC, O_RDONLY);
  if (nFd < 0) {
    return std::string("fanotify_init: ") + std::strerror(errno);
  }
  std::string strWhy;
  // A mark is tried as well, because fanotify_init() can succeed where marking a whole file system
  // is refused, for want of privilege or of support in that file system. An empty result means
  // both worked.
  if (fanotify_mark(nFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE | FAN_ONDIR, AT_FDCWD,
                    dir.c_str()) != 0) {
    strWhy =
        std::string("fanotify_mark of ") + dir.string() + "'s file system: " + std::strerror(errno);
  }
  close(nFd);
  return strWhy;
}

RunResult RunWith(const RunSpec& spec) {
  // A program that stops reading early must not take the test down with it.
  std::signal(SIGPIPE, SIG_IGN);
  // `argv` and `envp` point into these two vectors, which must stay untouched until the child has
  // been forked.
  std::vector<std::string> vecArgv = Argv(spec, spec.vecArgs);
  std::vector<std::string> vecEnv = Environment(spec.vecEnv);
  std::vector<char*> argv = Pointers(vecArgv);
  std::vector<char*> envp = Pointers(vecEnv);

  int inPipe[2];
  EXPECT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
  if (spec.strInput.size() > (1u << 20) || spec.produceInput) {
    fcntl(inPipe[1], F_SETPIPE_SZ, 1 << 20);  // fewer rounds for a large input; best effort
  }
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int nChildOut = -1;
  int nChildErr = -1;
  int nTerminal = -1;
  switch (spec.eOut) {
    case RunSpec::Out::kPipe:
      EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
      nChildOut = outPipe[1];
      break;
    case RunSpec::Out::kClosed:
      break;
    case RunSpec::Out::kDevFull:
      nChildOut = open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case RunSpec::Out::kFile:
      nChildOut = open(spec.strOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      EXPECT_GE(nChildOut, 0) << spec.strOutFile;
      break;
    // Both of the child's output streams go to the one terminal, so all it writes lands in strOut.
    // openpty() cannot set close-on-exec itself, hence the fcntl() calls before the fork.
    case RunSpec::Out::kTerminal: {
      int nSlave = -1;
      EXPECT_EQ(openpty(&nTerminal, &nSlave, nullptr, nullptr, nullptr), 0);
      fcntl(nTerminal, F_SETFD, FD_CLOEXEC);
      fcntl(nSlave, F_SETFD, FD_CLOEXEC);
      nChildOut = nSlave;
      nChildErr = nSlave;
      break;
    }
  }
  if (spec.eOut != RunSpec::Out::kTerminal) {
    EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    nChildErr = errPipe[1];
  }
  const pid_t nPid = fork();
  if (nPid == 0) {
    Exec(spec, argv.data(), envp.data(), inPipe[0], nChildOut, nChildErr);
  }
  // The parent must drop its copies of the child's ends. While it held a write end, the outputs
  // would never reach their end and Pump() would not return.
  close(inPipe[0]);
  if (nChildOut >= 0) {
    close(nChildOut);
  }
  if (nChildErr >= 0 && nChildErr != nChildOut) {
    close(nChildErr);
  }
  RunResult result;
  if (nPid < 0) {
    ADD_FAILURE() << "cannot run " << ProgramOf(spec);
    return result;
  }
  int nOut = spec.eOut == RunSpec::Out::kTerminal ? nTerminal : outPipe[0];
  // With no reader left, the child's writes to stdout fail with EPIPE, or raise SIGPIPE unless it
  // is ignored; strOut stays empty.
  if (spec.bCloseStdoutReader && nOut >= 0) {
    close(nOut);
    nOut = -1;
  }
  // The output is drained before the wait: a child blocked on a full pipe would never exit.
  Pump(spec, inPipe[1], nOut, errPipe[0], result);
  result.nExit = StatusOf(nPid);
  return result;
}

RunResult RunScan(const std::vector<std::string>& vecArgs, const std::string& strInput) {
  RunSpec spec;
  spec.vecArgs = vecArgs;
  spec.strInput = strInput;
  return RunWith(spec);
}

std::string HoldingHost() {
  return VULFIX_SCAN_HOLDING_PATH;
}

CScanSession::CScanSession(const std::vector<std::string>& vecArgs,
                           const std::vector<std::string>& vecEnvironment, long nFileLimit,
                           long nInotifyWatches)
    : CScanSession([&] {
        RunSpec spec;
        spec.vecArgs = vecArgs;
        spec.vecEnv = vecEnvironment;
        spec.nFileLimit = nFileLimit;
        spec.nInotifyWatches = nInotifyWatches;
        return spec;
      }()) {}

// Of the stream settings in the spec, only bTerminalInput counts here: input is sent through
// Write(), and both outputs are pipes.
CScanSession::CScanSession(const RunSpec& spec) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> vecArgv = Argv(spec, spec.vecArgs);
  std::vector<std::string> vecEnv = Environment(spec.vecEnv);
  std::vector<char*> argv = Pointers(vecArgv);
  std::vector<char*> envp = Pointers(vecEnv);
  int inPipe[2];
  int outPipe[2];
  int errPipe[2];
  if (spec.bTerminalInput) {
    // The master goes in the write slot and the slave in the read slot, as with a pipe, so the
    // code below need not tell them apart.
    EXPECT_EQ(openpty(&inPipe[1], &inPipe[0], nullptr, nullptr, nullptr), 0);
    fcntl(inPipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(inPipe[1], F_SETFD, FD_CLOEXEC);
  } else {
    EXPECT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
  }
  EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  // Room for what it writes while the test is busy elsewhere: a full pipe would hold it up.
  fcntl(outPipe[1], F_SETPIPE_SZ, 1 << 20);
  fcntl(errPipe[1], F_SETPIPE_SZ, 1 << 20);
  m_nPid = fork();
  if (m_nPid == 0) {
    Exec(spec, argv.data(), envp.data(), inPipe[0], outPipe[1], errPipe[1]);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  m_nIn = inPipe[1];
  m_nOut = outPipe[0];
  m_nErr = errPipe[0];
}

CScanSession::~CScanSession() {
  // After Finish() m_nPid is -1 and nothing is left to do. Otherwise the child is killed first, so
  // that draining and reaping it do not wait for it to end by itself.
  if (m_nPid > 0) {
    kill(m_nPid, SIGKILL);
    Finish();
  }
}

void CScanSession::Write(const std::string& strText) {
  EXPECT_EQ(write(m_nIn, strText.data(), strText.size()), static_cast<ssize_t>(strText.size()));
}

// Makes one poll() and at most one read per stream. True means that bytes arrived; false covers a
// passed deadline, an error and a wake-up that brought only the end of a stream.
bool CScanSession::ReadSome(std::chrono::steady_clock::time_point deadline) {
  const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd fds[2] = {{m_nOut, POLLIN, 0}, {m_nErr, POLLIN, 0}};
  if (nLeft.count() <= 0 || poll(fds, 2, static_cast<int>(nLeft.count())) <= 0) {
    return false;
  }
  bool bAny = false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0 && fds[i].revents != 0) {
      char buffer[1 << 16];
      const ssize_t nRead = read(fds[i].fd, buffer, sizeof buffer);
      if (nRead > 0) {
        (i == 0 ? m_strOut : m_strErr).append(buffer, static_cast<std::size_t>(nRead));
        bAny = true;
      }
    }
  }
  return bAny;
}

std::string CScanSession::ReadUntil(const std::string& strWanted,
                                    std::chrono::milliseconds timeout) {
  WaitFor([&](const std::string& strOut,
              const std::string&) { return strOut.find(strWanted) != std::string::npos; },
          timeout);
  // The text is returned whether or not `strWanted` came in time, so the caller still has to look
  // for it.
  return m_strOut;
}

void CScanSession::Signal(int nSignal) {
  kill(m_nPid, nSignal);
}

int CScanSession::Finish() {
  // Closing the input first lets a child that reads to the end of its input finish; the reads
  // below last until it has closed its outputs.
  if (m_nIn >= 0) {
    close(m_nIn);
    m_nIn = -1;
  }
  for (int* pFd : {&m_nOut, &m_nErr}) {
    char buffer[1 << 16];
    ssize_t nRead;
    while ((nRead = read(*pFd, buffer, sizeof buffer)) > 0) {
      (pFd == &m_nOut ? m_strOut : m_strErr).append(buffer, static_cast<std::size_t>(nRead));
    }
    close(*pFd);
    *pFd = -1;
  }
  const int nExit = StatusOf(m_nPid);
  // Once reaped, the process id may be given to another process; -1 keeps the destructor from
  // killing that one.
  m_nPid = -1;
  return nExit;
}

void WriteFile(const std::filesystem::path& path, const std::string& strText) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << strText;
}

std::size_t Occurrences(const std::string& strText, const std::string& strWanted) {
  std::size_t nFound = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa". An empty `strWanted` is found at each position and at the end, three times in "ab".
  for (std::size_t n = strText.find(strWanted); n != std::string::npos;
       n = strText.find(strWanted, n + 1)) {
    ++nFound;
  }
  return nFound;
}

std::filesystem::path MakeScratchDir(const std::string& strPrefix) {
  std::string strTemplate = "/tmp/" + strPrefix + ".XXXXXX";
  // mkdtemp() replaces the X's in place, so strTemplate then holds the real name. An empty path
  // means failure.
  return mkdtemp(strTemplate.data()) != nullptr ? std::filesystem::path(strTemplate)
                                                : std::filesystem::path();
}

// The watch is in place once the constructor returns, and the kernel queues events from then on,
// so an open that happens before Wait() is called is not missed.
COpenOf::COpenOf(const std::filesystem::path& dir)
    : m_nFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  EXPECT_GE(m_nFd, 0);
  EXPECT_GE(inotify_add_watch(m_nFd, dir.c_str(), IN_OPEN | IN_ONLYDIR), 0);
}

COpenOf::~COpenOf() {
  if (m_nFd >= 0) {
    close(m_nFd);
  }
}

bool COpenOf::Wait(std::chrono::milliseconds timeout) const {
  pollfd opened{m_nFd, POLLIN, 0};
  // The event is not read from the queue, so after one open each later call returns true at once.
  return m_nFd >= 0 && poll(&opened, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace vulfix_test
