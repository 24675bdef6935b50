// Runs the built vulfix-scan as a user would and collects what it prints.
#ifndef MORVILVULFIX_TESTS_SCANRUNNER_H_
#define MORVILVULFIX_TESTS_SCANRUNNER_H_

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vulfix_test {

struct RunResult {
  int nExit = -1;  // the exit status, or 128 + the signal that ended it
  std::string strOut;
  std::string strErr;  // empty when standard error was a terminal (it is in strOut then)
};

// How to run it. By default standard input gets `strInput` (closed at once when empty, closed
// early when the program stops reading), and standard output and error are pipes.
struct RunSpec {
  // The program run: the built vulfix-scan unless set (HoldingHost(), say).
  std::string strProgram;
  std::vector<std::string> vecArgs;
  std::string strInput;
  // Written after strInput, each after a pause of kBurstPause, before standard input is closed.
  std::vector<std::string> vecLaterInput;
  // When set, called for more input once strInput is written: replaces its argument with the
  // next piece and returns true, or returns false at the end. A large input is made as it is
  // written, never held whole.
  std::function<bool(std::string&)> produceInput;
  std::string strCwd;               // empty: the test's own
  std::vector<std::string> vecEnv;  // NAME=VALUE set on top of the test's environment
  // kFile: standard output is the file strOutFile, made or emptied first.
  enum class Out { kPipe, kClosed, kDevFull, kTerminal, kFile } eOut = Out::kPipe;
  std::string strOutFile;
  bool bIgnoreSigpipe = false;      // else SIGPIPE is at its default
  bool bCloseStdoutReader = false;  // with kPipe: close the reading end at once
  long nFileLimit = 0;              // RLIMIT_NOFILE for it, 0: unchanged
  long nUser = -1;  // >= 0: run as this user id, its group id the same (root drops to it; it exits
                    // 124 when it cannot)
  long long nAddressSpace = 0;  // RLIMIT_AS for it, in bytes, 0: unchanged
  // For CScanSession: standard input is a pseudo-terminal, as a program started from a shell's
  // prompt has it, which the session writes to (Write()).
  bool bTerminalInput = false;
  // In a user namespace of its own, the most inotify watches it may hold (0: unchanged). It exits
  // 125 when the namespace cannot be made.
  long nInotifyWatches = 0;
};

inline constexpr std::chrono::milliseconds kBurstPause{400};

// vulfix-scan built with an event source a test can hold back (tests/scan/watch/holding_host.cpp
// says how), for RunSpec::strProgram.
std::string HoldingHost();

// Writes `strText` to `path`, making its folders first.
void WriteFile(const std::filesystem::path& path, const std::string& strText);
// How many times `strWanted` stands in `strText`, overlaps counted.
std::size_t Occurrences(const std::string& strText, const std::string& strWanted);
// Makes a fresh folder /tmp/PREFIX.XXXXXX and returns it; an empty path when that fails.
std::filesystem::path MakeScratchDir(const std::string& strPrefix);

// Mounts as mount(2) does: `pszSource` at `at` (made first), of `pszType`, with `nFlags` and
// `pszOptions`. Where the process may not mount, says why as a case skipped, or fails where
// VULFIX_TEST_REQUIRE_MOUNT is set (CI, where root may); returns whether it mounted.
bool MountOrSay(const char* pszSource, const std::filesystem::path& at, const char* pszType,
                unsigned long nFlags, const char* pszOptions = nullptr);

// Why fanotify cannot watch the file system of `dir` from this process, with the kernel's
// reason, or "" when it can: a group reporting directories by handle and name, and a mark of
// the file system, are both allowed.
std::string FanotifyRefusal(const std::filesystem::path& dir);

// A test of --watch run against each event source, its parameter: "inotify" or "fanotify".
class CWatchSourceTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Sets m_strWith for the parameter. Where fanotify is refused for `dir`'s file system the test
  // is skipped with the kernel's reason, or fails where VULFIX_TEST_REQUIRE_FANOTIFY is set (CI,
  // on a machine where root may use it). Call it from SetUp().
  void ChooseSource(const std::filesystem::path& dir);

  std::string m_strWith;  // --watch-with=SOURCE
};

// Tells when a process opens the directory `dir`, as the kernel reports it (a walk begins
// there): made before what opens it, then waited for.
class COpenOf {
 public:
  explicit COpenOf(const std::filesystem::path& dir);
  ~COpenOf();
  COpenOf(const COpenOf&) = delete;
  COpenOf& operator=(const COpenOf&) = delete;
  // Whether it was opened within `timeout`.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  const int m_nFd;
};

// kTerminal puts standard output and error on one pseudo-terminal, read into strOut.
RunResult RunWith(const RunSpec& spec);
RunResult RunScan(const std::vector<std::string>& vecArgs, const std::string& strInput = "");

// A vulfix-scan that runs while the test talks to it through pipes.
class CScanSession {
 public:
  // `nFileLimit`: RLIMIT_NOFILE for it (0: unchanged); `nInotifyWatches`: as RunSpec's.
  explicit CScanSession(const std::vector<std::string>& vecArgs,
                        const std::vector<std::string>& vecEnv = {}, long nFileLimit = 0,
                        long nInotifyWatches = 0);
  // Runs what `spec` says, with its program, arguments, environment and limits; its input and
  // output are the session's pipes whatever it says of them.
  explicit CScanSession(const RunSpec& spec);
  ~CScanSession();

  CScanSession(const CScanSession&) = delete;
  CScanSession& operator=(const CScanSession&) = delete;

  void Write(const std::string& strText);
  // Reads standard output and error until `done(out, err)` holds or `timeout` passes; returns
  // whether it held.
  template <class Done>
  bool WaitFor(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(m_strOut, m_strErr)) {
      if (!ReadSome(deadline)) {
        return done(m_strOut, m_strErr);
      }
    }
    return true;
  }
  // Reads standard output until it holds `strWanted` or `timeout` passes; returns what it read.
  std::string ReadUntil(const std::string& strWanted, std::chrono::milliseconds timeout);
  const std::string& Out() const { return m_strOut; }
  const std::string& Err() const { return m_strErr; }
  void Signal(int nSignal);
  pid_t Pid() const { return m_nPid; }
  // The test's end of the pipe on its standard output.
  int OutFd() const { return m_nOut; }
  // Closes standard input, reads what is left and waits for the exit status.
  int Finish();

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  pid_t m_nPid = -1;
  int m_nIn = -1;
  int m_nOut = -1;
  int m_nErr = -1;
  std::string m_strOut;
  std::string m_strErr;
};

}  // namespace vulfix_test

#endif  // MORVILVULFIX_TESTS_SCANRUNNER_H_
