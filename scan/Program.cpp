#include "Program.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "CheckRun.h"
#include "ExitCode.h"
#include "RunEnd.h"
#include "ScanRun.h"
#include "cli/Docs.h"
#include "cli/Options.h"
#include "report/Messages.h"
#include "report/Output.h"
#include "watch/WatchMemory.h"

namespace vulfix_scan {
namespace {

// The signals a watch takes from its descriptor (see watch/Watcher.h): blocked before anything
// else is done, so that one sent in the first moments of a watch waits for it instead of ending
// the process by its default action. A run that is not a watch takes them back at once.
sigset_t WatchSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
    sigaddset(&signals, nSignal);
  }
  return signals;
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
  Options options;
  if (const Status parsed = ParseOptions(argc, argv, options); !parsed.Ok()) {
    Complain(parsed.Why());
    std::fprintf(stderr, "Try '%s --help' for more information.\n", kProgram);
    return kExitError;
  }
  const Mode eMode = ModeOf(options);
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
      output.Buffer() += UsageText();
      return Finish(output, kExitMatch);
    case Mode::kVersion:
      output.Buffer() += std::string(kProgram) + " " + MORVIL_VERSION + "\n";
      return Finish(output, kExitMatch);
    case Mode::kCheck:
      return RunCheck(options, output);
    case Mode::kExplain:
    case Mode::kWatch:
    case Mode::kScan:
      break;
  }
  return RunScan(options, eMode, output, watchEnv);
}

}  // namespace

int RunProgram(int argc, char** argv, IWatchEnv& watchEnv) {
  const sigset_t signals = WatchSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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
