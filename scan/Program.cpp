#include "Program.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "CheckRun.h"
#include "ExitCode.h"
#include "ReloadRun.h"
#include "ReportRun.h"
#include "RunEnd.h"
#include "ScanRun.h"
#include "cli/Docs.h"
#include "cli/Options.h"
#include "report/Messages.h"
#include "report/Output.h"
#include "watch/Signals.h"
#include "watch/WatchMemory.h"

namespace vulfix_scan {
namespace {

// The signals a watch takes from its descriptor (see watch/Watcher.h): held from the process's
// first moment (HoldWatchSignals()), so that one sent while it starts waits for the watch
// instead of ending the process by its default action. A run that is not a watch takes them
// back at once.
constexpr int kWatchSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

sigset_t WatchSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int nSignal : kWatchSignals) {
    sigaddset(&signals, nSignal);
  }
  return signals;
}

// Whether the options of `argv` (those before a "--") hold `pszOption`, alone or with a value
// after '=': what a command line that could not be parsed still says of the run it asked for.
bool AskedFor(int argc, char** argv, const char* pszOption) {
  const std::string strOption = pszOption;
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    const std::string strArg = argv[i];
    if (strArg == strOption || strArg.compare(0, strOption.size() + 1, strOption + "=") == 0) {
      return true;
    }
  }
  return false;
}

// A watch ended by SIGINT or SIGTERM from a terminal (standard input or error is one) ends as
// shells expect of a program they interrupted: by that signal, once its output is whole, so that
// the shell sees 130 or 143 and a loop of a script stops. Elsewhere it exits with grep's status
// (0: matches live, 1: none), which a service manager counts as a clean stop, as it does a
// death by SIGINT or SIGTERM. A fault (2) stays 2 wherever it runs.
// Whether it runs from a terminal is asked at the start: by the end the terminal may have gone.
void EndAsAsked(int nSignal, bool bFromTerminal) {
  if (nSignal == 0 || !bFromTerminal) {
    return;
  }
  std::fflush(nullptr);
  std::signal(nSignal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, nSignal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(nSignal);
}

int Run(int argc, char** argv, IWatchEnv& watchEnv) {
  // A closed standard output must not be taken by a file opened later: hold it with a
  // descriptor that refuses writes, so that the first record reports the error.
  if (fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF) {
    const int nFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nFd >= 0 && nFd != STDOUT_FILENO) {
      dup2(nFd, STDOUT_FILENO);
      close(nFd);
    }
  }
  // Under a service manager every line on standard error carries its priority from the first on,
  // a usage error included; under --watch --json and --reload --json (a unit's ExecStart= and
  // ExecReload=) each is a JSON line from then on too.
  const bool bJournal = StandardErrorIsJournal();
  SetLogStyle(false, bJournal);
  Options options;
  if (const Status parsed = ParseOptions(argc, argv, options); !parsed.Ok()) {
    // A watch or a reload asked for in JSON (as the units run them) is told its usage error in
    // JSON too.
    const bool bJsonService =
        (AskedFor(argc, argv, "--watch") || AskedFor(argc, argv, "--reload")) &&
        AskedFor(argc, argv, "--json");
    SetLogStyle(bJsonService, bJournal);
    Complain(parsed.Why());
    if (!bJsonService) {
      std::fprintf(stderr, "Try '%s --help' for more information.\n", kProgram);
    }
    return kExitError;
  }
  const Mode eMode = ModeOf(options);
  SetLogStyle(
      (eMode == Mode::kWatch || eMode == Mode::kReload) && options.eFormat == OutputFormat::kJson,
      bJournal);
  if (eMode == Mode::kWatch) {
    UseOneHeap();  // before any thread starts: see watch/WatchMemory.h
    // A reader that goes away is a write that fails, said and ended with status 2 as any other
    // (and STOPPING=1 told), not a death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
  } else {
    const sigset_t signals = WatchSignals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
  COutput output(STDOUT_FILENO,
                 options.bLineBuffered || options.bWatch || isatty(STDOUT_FILENO) == 1);
  switch (eMode) {
    case Mode::kHelp:
      output.Buffer() += UsageText(options.bBriefHelp);
      return Finish(output, kExitMatch);
    case Mode::kVersion:
      output.Buffer() += std::string(kProgram) + " " + MORVIL_VERSION + "\n";
      return Finish(output, kExitMatch);
    case Mode::kReload:
      return RunReload(options);
    case Mode::kReport:
      return RunReport(options, output);
    case Mode::kCheck:
      return RunCheck(options, output);
    case Mode::kExplain:
    case Mode::kWatch:
    case Mode::kScan:
      break;
  }
  const bool bFromTerminal = isatty(STDIN_FILENO) == 1 || isatty(STDERR_FILENO) == 1;
  const int nExit = RunScan(options, eMode, output, watchEnv);
  if (eMode == Mode::kWatch && nExit != kExitError) {
    EndAsAsked(StopSignal(), bFromTerminal);
  }
  return nExit;
}

}  // namespace

// The kernel's own call, on the kernel's mask (one bit a signal, 64 of them): no library
// function, which a sanitizer's runtime may take over before it has started, and nothing on the
// stack for one to check.
VULFIX_BEFORE_ANYTHING void HoldWatchSignals() {
  unsigned long long nMask = 0;
  for (const int nSignal : kWatchSignals) {
    nMask |= 1ull << (nSignal - 1);
  }
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &nMask, nullptr, sizeof nMask);
}

int RunProgram(int argc, char** argv, IWatchEnv& watchEnv) {
  HoldWatchSignals();  // a host without main.cpp's early hold (a test's) holds them here
  try {
    return Run(argc, argv, watchEnv);
  } catch (const std::bad_alloc&) {
    Complain("out of memory");
  } catch (const std::exception& error) {
    Complain(error.what());
  }
  return kExitError;
}

}  // namespace vulfix_scan
