#include "pool/MatcherProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "RuleDocument.h"
#include "pool/PoolWire.h"

namespace vulfix_scan {

namespace {

// The forker's end of the control socket, once its descriptors are set.
constexpr int kControlFd = 3;

// Dies with the process that forked this one, and ends now if that one is gone already.
void DieWithParent(pid_t nParent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != nParent) {
    _exit(0);
  }
}

// Standard input, output and error on /dev/null (the scan's records and words are its own), and
// every other descriptor closed but `nKeep`, which ends up as `nAs`.
void KeepOnly(int nKeep, int nAs) {
  if (nKeep != nAs && (dup2(nKeep, nAs) != nAs || close(nKeep) != 0)) {
    _exit(2);
  }
  const int nNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int nStd = 0; nStd < 3 && nNull >= 0; ++nStd) {
    dup2(nNull, nStd);
  }
  close_range(static_cast<unsigned>(nAs) + 1, ~0u, 0);  // /dev/null's own descriptor among them
}

std::size_t CountRules(const std::string& strText, bool& bAccepted) {
  class CCounter final : public vulfix::IRuleSink {
   public:
    void OnRule(const std::string&, std::string_view) override { ++m_nRules; }
    std::size_t m_nRules = 0;
  } counter;
  bAccepted =
      static_cast<bool>(vulfix::ParseRuleDocument(strText, counter, vulfix::ValueTexts::kChecked));
  return counter.m_nRules;
}

[[noreturn]] void RunMatcher(IVulFixInterface& worker, int nChannel, std::uint64_t nGeneration,
                             const MatcherBounds& bounds, pid_t nForker) {
  DieWithParent(nForker);
  close(kControlFd);
  KeepOnly(nChannel, kControlFd);  // the channel takes the control socket's place
  // What it may take beyond the store it shares with the forker: a question, its answers.
  std::FILE* pStatm = std::fopen("/proc/self/statm", "re");
  unsigned long nPages = 0;
  if (pStatm != nullptr) {
    if (std::fscanf(pStatm, "%lu", &nPages) != 1) {
      nPages = 0;
    }
    std::fclose(pStatm);
  }
  if (nPages != 0) {
    const rlim_t nBytes = static_cast<rlim_t>(nPages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                          bounds.nHeadroomBytes;
    const rlimit limit{nBytes, nBytes};
    setrlimit(RLIMIT_AS, &limit);
  }
  std::vector<std::string> vecPaths;
  std::string strRule;
  try {
    for (;;) {
      CWireIn in(kControlFd);
      Wire eKind{};
      std::uint64_t nAsked = 0;
      std::uint32_t nPaths = 0;
      if (!in.Kind(eKind)) {
        _exit(0);  // the parent hung up
      }
      if (eKind != Wire::kAsk || !in.Number64(nAsked) || !in.Number(nPaths) ||
          nPaths > bounds.nMostPaths) {
        _exit(2);
      }
      vecPaths.resize(nPaths);
      for (std::string& strPath : vecPaths) {
        if (!in.Text(strPath, bounds.nMostPathBytes)) {
          _exit(2);
        }
      }
      CWireOut out(Wire::kAnswer);
      out.Number64(nGeneration);
      out.Number(nPaths);
      for (const std::string& strPath : vecPaths) {
        const bool bMatched = worker.IsRuleMatch(strPath, strRule) == 1;
        out.Number(bMatched ? 1 : 0);
        if (bMatched) {
          out.Text(strRule);
        }
      }
      if (!WriteAll(kControlFd, out.Bytes()).Ok()) {
        _exit(0);
      }
    }
  } catch (const std::bad_alloc&) {
    _exit(3);  // past its bound: the parent asks another
  }
}

// The whole document in the memory file open on `nFd`, at most kMaxRuleDocumentBytes.
bool ReadDocument(int nFd, std::string& strText) {
  struct stat info {};
  if (fstat(nFd, &info) != 0 || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > vulfix::kMaxRuleDocumentBytes) {
    return false;
  }
  strText.resize(static_cast<std::size_t>(info.st_size));
  std::size_t nAt = 0;
  while (nAt < strText.size()) {
    const ssize_t nRead =
        pread(nFd, strText.data() + nAt, strText.size() - nAt, static_cast<off_t>(nAt));
    if (nRead < 0 && errno == EINTR) {
      continue;
    }
    if (nRead <= 0) {
      return false;
    }
    nAt += static_cast<std::size_t>(nRead);
  }
  return true;
}

}  // namespace

void RunForker(IVulFixInterface& worker, std::string& strText, std::size_t nMinRules, bool bAtOnce,
               const MatcherBounds& bounds, int nControl) {
  DieWithParent(getppid());
  KeepOnly(nControl, kControlFd);
  signal(SIGCHLD, SIG_IGN);  // its matchers are reaped as they end
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!bAtOnce) {
    ControlMessage begin{};
    int nPassed = -1;
    if (!ReceiveControl(kControlFd, begin, nPassed).Ok() || begin.eKind != Wire::kLoad ||
        nPassed >= 0) {
      _exit(0);  // the parent ended without asking, or said what it should not
    }
  }
  ControlMessage loaded{Wire::kLoaded};
  try {
    bool bAccepted = false;
    loaded.nRules = CountRules(strText, bAccepted);
    if (!bAccepted || loaded.nRules < nMinRules) {
      loaded.nValue = bAccepted ? kForkerUnused : kForkerFailed;
      static_cast<void>(SendControl(kControlFd, loaded));  // ends either way
      _exit(0);
    }
    loaded.nGeneration = 1;
    loaded.nValue = worker.LoadScanRule(strText) == 1 ? kForkerLoaded : kForkerFailed;
    std::string().swap(strText);
  } catch (const std::bad_alloc&) {
    loaded.nValue = kForkerFailed;
  }
  if (!SendControl(kControlFd, loaded).Ok() || loaded.nValue != kForkerLoaded) {
    _exit(0);
  }
  std::uint64_t nGeneration = loaded.nGeneration;
  for (;;) {
    ControlMessage message{};
    int nPassed = -1;
    if (!ReceiveControl(kControlFd, message, nPassed).Ok() || nPassed < 0) {
      _exit(0);  // the parent hung up, or said nothing it should
    }
    if (message.eKind == Wire::kSpawn) {
      const pid_t nForker = getpid();
      const pid_t nPid = fork();
      if (nPid == 0) {
        RunMatcher(worker, nPassed, nGeneration, bounds, nForker);
      }
      const int nError = errno;
      close(nPassed);
      ControlMessage spawned{Wire::kSpawned};
      spawned.nValue = nPid > 0 ? nPid : -nError;
      spawned.nGeneration = nGeneration;
      if (!SendControl(kControlFd, spawned).Ok()) {
        _exit(0);
      }
    } else if (message.eKind == Wire::kLoad) {
      ControlMessage reloaded{Wire::kLoaded};
      reloaded.nValue = kForkerFailed;
      try {
        std::string strDocument;
        bool bAccepted = false;
        if (ReadDocument(nPassed, strDocument)) {
          reloaded.nRules = CountRules(strDocument, bAccepted);
          if (bAccepted && worker.LoadScanRule(strDocument) == 1) {
            nGeneration = message.nGeneration;
            reloaded.nValue = kForkerLoaded;
          }
        }
      } catch (const std::bad_alloc&) {
        reloaded.nValue = kForkerFailed;  // the rules before it stay in force
      }
      close(nPassed);
      reloaded.nGeneration = nGeneration;
      if (!SendControl(kControlFd, reloaded).Ok()) {
        _exit(0);
      }
    } else {
      _exit(2);
    }
  }
}

}  // namespace vulfix_scan
