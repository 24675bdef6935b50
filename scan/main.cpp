// vulfix-scan: puts the libmorvilVulFix plug-in to work on real files. main() reads the options
// and dispatches: the check report, the explanations or the scan.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include <ovkhost/OvkHost.h>  // this executable supplies the ovk facilities to the plug-in
#include <ovkhost/PluginLoader.h>

#include "CheckReport.h"
#include "Digest.h"
#include "Messages.h"
#include "Options.h"
#include "Output.h"
#include "PluginSearch.h"
#include "RuleCheck.h"
#include "RuleDocument.h"
#include "Scanner.h"
#include "watch/Watcher.h"

namespace fs = std::filesystem;

namespace vulfix_scan {
namespace {

constexpr int kExitMatch = 0;
constexpr int kExitNoMatch = 1;
constexpr int kExitError = 2;

// How long a reload waits for a document that has nothing to read before it gives up.
constexpr auto kMostReloadWait = std::chrono::seconds(5);

// Where the first NUL lies in the first `nLook` bytes of the regular file open on `nFd`, read
// in pieces and kept nowhere; `nLook` when there is none (or the file ends sooner, or cannot be
// read: the read that follows says why).
std::size_t FirstNulIn(int nFd, std::size_t nLook) {
  char buffer[1 << 16];
  for (std::size_t nAt = 0; nAt < nLook;) {
    const ssize_t nRead =
        pread(nFd, buffer, std::min(sizeof buffer, nLook - nAt), static_cast<off_t>(nAt));
    if (nRead < 0 && errno == EINTR) {
      continue;
    }
    if (nRead <= 0) {
      return nLook;
    }
    if (const void* pNul = std::memchr(buffer, '\0', static_cast<std::size_t>(nRead))) {
      return nAt + static_cast<std::size_t>(static_cast<const char*>(pNul) - buffer);
    }
    nAt += static_cast<std::size_t>(nRead);
  }
  return nLook;
}

// Reads the document from `nFd`, but no more of it than the parser can judge: up to and
// including its first NUL, since the parser sees nothing past it, and never more than
// kMaxRuleDocumentBytes + 1 bytes, past which the verdict no longer depends on the rest. A text
// that long, without a NUL, is too large for the parser: `bTooLarge` is set and nothing is kept
// (a regular file that large is looked through for a NUL without being held). Without
// `pGiveUp` a read waits as long as it takes; with it (a descriptor opened non-blocking), for
// kMostReloadWait with nothing to read at most, and not once `*pGiveUp` is set. Returns false with
// errno set.
bool ReadAll(int nFd, std::string& strText, const std::atomic<bool>* pGiveUp, bool& bTooLarge) {
  constexpr std::size_t kEnough = vulfix::kMaxRuleDocumentBytes + 1;
  bTooLarge = false;
  std::size_t nMost = kEnough;
  struct stat info {};
  if (fstat(nFd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    if (static_cast<std::size_t>(info.st_size) >= kEnough) {
      const std::size_t nNul = FirstNulIn(nFd, kEnough);
      if (nNul == kEnough) {
        bTooLarge = true;
        return true;
      }
      nMost = nNul + 1;
    }
    strText.reserve(std::min(static_cast<std::size_t>(info.st_size), nMost));
  }
  auto giveUpAt = std::chrono::steady_clock::now() + kMostReloadWait;
  char buffer[1 << 16];
  while (strText.size() < nMost) {
    const ssize_t nRead = read(nFd, buffer, std::min(sizeof buffer, nMost - strText.size()));
    if (nRead > 0) {
      const auto nLength = static_cast<std::size_t>(nRead);
      const void* pNul = std::memchr(buffer, '\0', nLength);
      if (pNul != nullptr) {
        strText.append(buffer,
                       static_cast<std::size_t>(static_cast<const char*>(pNul) - buffer) + 1);
        return true;
      }
      if (strText.size() + nLength > strText.capacity()) {
        // Grown by doubling, but never past what may be kept: a copy into twice the largest
        // text would hold three times as much for a moment.
        strText.reserve(
            std::min(std::max(strText.capacity() * 2, strText.size() + nLength), nMost));
      }
      strText.append(buffer, nLength);
      giveUpAt = std::chrono::steady_clock::now() + kMostReloadWait;
    } else if (nRead == 0) {
      return true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN || pGiveUp == nullptr) {
      return false;
    } else if (pGiveUp->load() || std::chrono::steady_clock::now() >= giveUpAt) {
      errno = ETIMEDOUT;
      return false;
    } else {
      pollfd wait{nFd, POLLIN, 0};
      poll(&wait, 1, 50);  // then looks at *pGiveUp again
    }
  }
  if (strText.size() >= kEnough) {  // a stream that long, with no NUL: let go of it at once
    strText = std::string();
    bTooLarge = true;
  }
  return true;
}

std::string RulesLabel(const Options& options) {
  return options.strRules == "-" ? "(standard input)" : options.strRules;
}

// Why a document too large for the parser is rejected, as the parser's verdict says it.
std::string TooLargeReason() {
  vulfix::ParseOutcome outcome;
  outcome.eStatus = vulfix::ParseStatus::kTooLarge;
  return DescribeRejection(std::string(), outcome);
}

// Reads the rule document; on failure says why and returns false. `pGiveUp`: see ReadAll(). A
// document too large for the parser, which is not kept, is a failure said as its rejection,
// unless `pTooLarge` is given: then it is set, and the text is left empty.
bool ReadRules(const Options& options, std::string& strText,
               const std::atomic<bool>* pGiveUp = nullptr, bool* pTooLarge = nullptr) {
  const std::string strName = RulesLabel(options);
  bool bTooLarge = false;
  const auto tooLarge = [&] {
    if (pTooLarge != nullptr) {
      *pTooLarge = true;
      return true;
    }
    Complain(strName + ": " + TooLargeReason());
    return false;
  };
  try {
    if (options.strRules == "-") {
      if (!ReadAll(STDIN_FILENO, strText, nullptr, bTooLarge)) {
        Complain("(standard input): cannot read the rule document");
        return false;
      }
      return bTooLarge ? tooLarge() : true;
    }
    std::error_code error;
    if (fs::is_directory(strName, error)) {
      Complain(strName + ": is a directory, not a rule document");
      return false;
    }
    // A reload must not wait for a FIFO's writer in open() either.
    const int nFd =
        open(strName.c_str(), O_RDONLY | O_CLOEXEC | (pGiveUp != nullptr ? O_NONBLOCK : 0));
    if (nFd < 0) {
      Complain(strName + ": " + std::generic_category().message(errno));
      return false;
    }
    const bool bRead = ReadAll(nFd, strText, pGiveUp, bTooLarge);
    const int nError = errno;
    close(nFd);
    if (!bRead) {
      Complain(strName + ": " +
               (nError == ETIMEDOUT ? "nothing to read; gave up waiting for the rule document"
                                    : std::generic_category().message(nError)));
      return false;
    }
    return bTooLarge ? tooLarge() : true;
  } catch (const std::bad_alloc&) {
    strText = std::string();
    Complain(strName + ": " + std::generic_category().message(ENOMEM));
    return false;
  }
}

// Ends a run whose output went to `output`: a failed write turns any result into an error.
int Finish(COutput& output, int nExit) {
  if (!output.Flush()) {
    Complain("write error: " + std::generic_category().message(output.Error()));
    return kExitError;
  }
  return nExit;
}

// Checks one rule document, as --check does; returns its exit status.
int CheckOne(const Options& options, COutput& output) {
  std::string strText;
  bool bTooLarge = false;
  if (!ReadRules(options, strText, nullptr, &bTooLarge)) {
    return kExitError;
  }
  RuleReport report;
  vulfix::ParseOutcome outcome;
  if (bTooLarge) {
    outcome.eStatus = vulfix::ParseStatus::kTooLarge;
  } else {
    outcome = CheckRuleDocument(strText, report);
  }
  const bool bJson = options.eFormat == OutputFormat::kJson;
  if (!outcome) {
    const Rejection rejection = PlaceRejection(strText, outcome);
    const std::string strWhy = DescribeRejection(rejection);
    if (bJson) {
      output.Buffer() += RejectionJson(RulesLabel(options), rejection);
    }
    Complain(RulesLabel(options) + ": " + strWhy);
    return kExitError;
  }
  if (bJson) {
    output.Buffer() += CheckReportJson(RulesLabel(options), report);
  } else if (options.eFormat != OutputFormat::kQuiet) {
    output.Buffer() += CheckReportText(RulesLabel(options), report);
  }
  return options.bStrict && !report.Clean() ? kExitNoMatch : kExitMatch;
}

// Checks each rule document given, in turn; the exit status is the worst of theirs (a rejected
// one over one with findings under --strict over a clean one).
int RunCheck(const Options& options, COutput& output) {
  std::vector<std::string> vecDocuments = {options.strRules};
  vecDocuments.insert(vecDocuments.end(), options.vecPaths.begin(), options.vecPaths.end());
  int nWorst = kExitMatch;
  Options one = options;
  for (const std::string& strDocument : vecDocuments) {
    one.strRules = strDocument;
    const int nExit = CheckOne(one, output);
    nWorst = nExit == kExitError || nWorst == kExitError ? kExitError : std::max(nWorst, nExit);
    if (!output.EndRecord()) {
      break;
    }
  }
  return Finish(output, nWorst);
}

// Explains each PATH from vulfix-scan's own reading of the document, beside the plug-in's answer.
int RunExplain(const Options& options, const std::string& strRules, IVulFixInterface& worker,
               COutput& output) {
  CRuleIndex index;
  index.Read(strRules);
  std::string strRule;
  bool bAnyMatch = false;
  const auto explain = [&](const std::string& strGiven) {
    const std::string strPath = options.bAbsolute ? AbsolutePath(strGiven) : strGiven;
    const bool bMatched = worker.IsRuleMatch(strPath, strRule) == 1;
    bAnyMatch = bAnyMatch || bMatched;
    output.Buffer() += options.eFormat == OutputFormat::kJson
                           ? ExplainJson(index, strPath, bMatched ? &strRule : nullptr)
                           : ExplainText(index, strPath, bMatched ? &strRule : nullptr);
    return output.EndRecord();
  };
  bool bStdinRead = false;  // a second "-" finds it at its end
  bool bError = false;
  for (const std::string& strGiven : options.vecPaths) {
    if (strGiven != "-") {
      if (!explain(strGiven)) {
        break;
      }
      continue;
    }
    if (std::exchange(bStdinRead, true)) {
      continue;
    }
    int nError = 0;
    const bool bGoOn = ForEachStandardInputPath(
        options.bNull ? '\0' : '\n', explain, [&output] { return output.Flush(); }, nError);
    if (nError != 0) {
      Complain(std::string("(standard input): cannot read the paths: ") +
               std::generic_category().message(nError));
      bError = true;
    }
    if (!bGoOn) {
      break;
    }
  }
  if (bError) {
    return Finish(output, kExitError);
  }
  return Finish(output, bAnyMatch ? kExitMatch : kExitNoMatch);
}

bool UseColor(const Options& options) {
  if (options.eFormat != OutputFormat::kText &&
      options.eFormat != OutputFormat::kFilesWithMatches) {
    return false;
  }
  if (options.eFormat == OutputFormat::kFilesWithMatches && options.bNull) {
    return false;  // raw paths for another program
  }
  switch (options.eColor) {
    case ColorMode::kAlways:
      return true;
    case ColorMode::kNever:
      return false;
    case ColorMode::kAuto:
      break;
  }
  const char* pszNoColor = std::getenv("NO_COLOR");
  return isatty(STDOUT_FILENO) == 1 && (pszNoColor == nullptr || *pszNoColor == '\0');
}

int RunScan(const Options& options, COutput& output) {
  std::string strRules;
  if (!ReadRules(options, strRules)) {
    return kExitError;
  }
  ovkhost::CPluginLoader plugin;
  if (!OpenPlugin(options.strPlugin, plugin)) {
    return kExitError;
  }
  IVulFixInterface* pWorker = plugin.GetInterface();
  const auto start = std::chrono::steady_clock::now();
  if (pWorker->LoadScanRule(strRules) != 1) {
    Complain(RulesLabel(options) + ": " + WhyRejected(strRules));  // where and why
    return kExitError;
  }
  if (options.bExplain) {
    return RunExplain(options, strRules, *pWorker, output);
  }

  std::shared_ptr<CRuleIndex> pColorIndex;
  if (UseColor(options)) {
    pColorIndex = std::make_shared<CRuleIndex>();
    pColorIndex->Read(strRules);
  }
  CScanner scanner(options, *pWorker, output, pColorIndex);
  // The plug-in took the document: what its filter refuses need not be asked.
  scanner.SetFilter(CNameFilter::FromDocument(strRules));
  // What is still wanted of the text; then it is let go: the plug-in holds the rules.
  const std::size_t nRules = options.bStats || options.bWatch ? CountRules(strRules) : 0;
  if (options.bWatch) {
    FirstLoad first;
    first.nRules = nRules;
    first.strDigest = Sha256Hex(strRules);
    first.dMilliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    strRules = std::string();
    return Finish(output, RunWatch(
                              options, RulesLabel(options), first,
                              [&options](std::string& strText, const std::atomic<bool>& bGiveUp) {
                                return ReadRules(options, strText, &bGiveUp);
                              },
                              *pWorker, scanner));
  }
  strRules = std::string();
  scanner.Run();
  if (output.Failed()) {
    return Finish(output, kExitError);
  }
  if (options.bStats) {
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr,
                 "rules loaded: %zu\npaths queried: %llu\npaths matched: %llu\n"
                 "elapsed: %.3f s\npaths per second: %.0f\n",
                 nRules, scanner.Queried(), scanner.Matched(), dSeconds,
                 dSeconds > 0 ? static_cast<double>(scanner.Queried()) / dSeconds : 0.0);
  }
  if (scanner.Matched() > 0 && options.eFormat == OutputFormat::kQuiet) {
    return kExitMatch;
  }
  if (scanner.HadError()) {
    return kExitError;
  }
  return scanner.Matched() > 0 ? kExitMatch : kExitNoMatch;
}

int Run(int argc, char** argv) {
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
  std::string strError;
  if (!ParseOptions(argc, argv, options, strError)) {
    Complain(strError);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", kProgram);
    return kExitError;
  }
  COutput output(STDOUT_FILENO,
                 options.bLineBuffered || options.bWatch || isatty(STDOUT_FILENO) == 1);
  if (options.bHelp) {
    output.Buffer() += UsageText();
    return Finish(output, kExitMatch);
  }
  if (options.bVersion) {
    output.Buffer() += std::string(kProgram) + " " + MORVIL_VERSION + "\n";
    return Finish(output, kExitMatch);
  }
  if (options.bCheck) {
    return RunCheck(options, output);
  }
  return RunScan(options, output);
}

}  // namespace
}  // namespace vulfix_scan

int main(int argc, char** argv) {
  try {
    return vulfix_scan::Run(argc, argv);
  } catch (const std::bad_alloc&) {
    vulfix_scan::Complain("out of memory");
  } catch (const std::exception& error) {
    vulfix_scan::Complain(error.what());
  }
  return 2;
}
