#include "Program.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <ovkhost/PluginLoader.h>

#include "ExitCode.h"
#include "Fatal.h"
#include "PluginSearch.h"
#include "RuleDocument.h"
#include "Scanner.h"
#include "cli/Docs.h"
#include "cli/Options.h"
#include "report/CheckReport.h"
#include "report/FeedTarget.h"
#include "report/Messages.h"
#include "report/Output.h"
#include "report/Printer.h"
#include "rules/DocumentReader.h"
#include "rules/RuleCheck.h"
#include "watch/WatchMemory.h"
#include "watch/Watcher.h"

namespace fs = std::filesystem;

namespace vulfix_scan {
namespace {

// Ends a run whose output went to `output`: a failed write turns any result into an error.
int Finish(COutput& output, int nExit) {
  if (!output.Flush()) {
    const std::size_t nLeft = output.DroppedRecords();
    Complain("write error: " + std::generic_category().message(output.Error()) +
             (nLeft == 0   ? ""
              : nLeft == 1 ? "; 1 record not written"
                           : "; " + std::to_string(nLeft) + " records not written"));
    return kExitError;
  }
  return nExit;
}

// Ends a scan or a watch: a failure that ended it on any thread (out of memory, say) is said once
// and makes it an error; the whole records written before it are flushed.
int EndRun(COutput& output, int nExit) {
  if (const int nFatal = FatalError()) {
    output.Flush();
    Complain(FatalText(nFatal));
    return kExitError;
  }
  return Finish(output, nExit);
}

// ReadRules(), and on failure a message that names the document and says why.
Status ReadRulesOrSay(const std::string& strPath, std::string& strText,
                      const std::atomic<bool>* pGiveUp = nullptr, bool* pTooLarge = nullptr,
                      std::string* pDigest = nullptr) {
  Status read = ReadRules(strPath, strText, pGiveUp, pTooLarge, pDigest);
  if (!read.Ok()) {
    Complain(RulesLabel(strPath) + ": " + read.Why());
  }
  return read;
}

// Checks one rule document, as --check does; returns its exit status.
int CheckOne(const Options& options, COutput& output) {
  const bool bJson = options.eFormat == OutputFormat::kJson;
  std::string strText;
  bool bTooLarge = false;
  if (const Status read = ReadRulesOrSay(options.strRules, strText, nullptr, &bTooLarge);
      !read.Ok()) {
    if (bJson) {
      output.Buffer() += UnreadJson(RulesLabel(options.strRules), read.Why());
    }
    return kExitError;
  }
  RuleReport report;
  vulfix::ParseOutcome outcome;
  if (bTooLarge) {
    outcome.eStatus = vulfix::ParseStatus::kTooLarge;
  } else {
    outcome = CheckRuleDocument(strText, report);
  }
  if (!outcome) {
    const Rejection rejection = PlaceRejection(strText, outcome);
    if (bJson) {
      output.Buffer() += RejectionJson(RulesLabel(options.strRules), rejection);
    }
    // In gcc's form, as the findings are, for the problem matchers of editors and CI.
    const std::string strLine = RejectionText(RulesLabel(options.strRules), rejection);
    std::fputs(strLine.c_str(), stderr);
    return kExitError;
  }
  if (bJson) {
    output.Buffer() += CheckReportJson(RulesLabel(options.strRules), report);
  } else if (options.eFormat != OutputFormat::kQuiet) {
    output.Buffer() += CheckReportText(RulesLabel(options.strRules), report);
  }
  // Accepted, but the text ends at a NUL: whatever follows it (another document glued on, a
  // file written over in part) is not part of the rules, which is worth knowing.
  const std::size_t nNul = strText.find('\0');
  if (nNul != std::string::npos) {
    std::fputs(NulWarningText(RulesLabel(options.strRules), strText, nNul).c_str(), stderr);
  }
  const bool bClean = report.Clean() && nNul == std::string::npos;
  return options.bStrict && !bClean ? kExitNoMatch : kExitMatch;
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
  const std::shared_ptr<const CNameFilter> pFilter = CNameFilter::FromIndex(index);
  std::string strRule;
  bool bAnyMatch = false;
  const auto explain = [&](const std::string& strGiven) {
    const std::string strPath = options.bAbsolute ? AbsolutePath(strGiven) : strGiven;
    const bool bMatched = worker.IsRuleMatch(strPath, strRule) == 1;
    bAnyMatch = bAnyMatch || bMatched;
    output.Buffer() += options.eFormat == OutputFormat::kJson
                           ? ExplainJson(index, *pFilter, strPath, bMatched ? &strRule : nullptr)
                           : ExplainText(index, *pFilter, strPath, bMatched ? &strRule : nullptr);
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
    Status readFailure;
    unsigned long long nSkipped = 0;
    const bool bGoOn = ForEachStandardInputPath(
        options.bNull ? '\0' : '\n', explain, [&output] { return output.Flush(); }, readFailure,
        nSkipped);
    bError = bError || nSkipped != 0;
    if (!readFailure.Ok()) {
      Complain(readFailure.Why());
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

// The host's filter for the document the plug-in is loading, made on a thread of its own beside
// the load: first the file names (with colour, from the index of the keys' places, which the
// printer takes too), which the scan waits for before it asks anything; then the key search,
// while the walk already runs on the names alone: a path whose name passes meanwhile is put aside
// (CScanner::ExpectKeySearch()), so that the plug-in is asked only what the search passes. Given
// up when the scan ends first (Stop()); joined when it goes.
class CFilterBuild {
 public:
  // `strText` must not change before Names() has returned.
  CFilterBuild(const std::string& strText, bool bColor) : m_strText(strText), m_bColor(bColor) {
    // Started with every signal meant for the process blocked, so that it never takes one: a
    // watch reads SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 from a descriptor once its own thread
    // blocks them.
    // Those a thread brings on itself stay open: it writes the records of the paths it answers,
    // and a write into a closed pipe must end the run by SIGPIPE, as on any other thread.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    for (const int nOwn : {SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGXFSZ}) {
      sigdelset(&all, nOwn);
    }
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
      m_thread = std::thread([this] { Build(); });
    } catch (const std::system_error&) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      Build();  // no thread to spare: before the load, then
      return;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  ~CFilterBuild() { Stop(); }
  CFilterBuild(const CFilterBuild&) = delete;
  CFilterBuild& operator=(const CFilterBuild&) = delete;

  // Waits for the names: the filter without its search, null when it could not be made (the
  // text rejected, or a failure noted as fatal); with colour, the index.
  std::shared_ptr<const CNameFilter> Names(std::shared_ptr<CRuleIndex>& pIndex) {
    CMutexLock lock(m_mutex);
    while (!m_bNamesDone) {
      lock.Wait(m_changed);
    }
    pIndex = m_pIndex;
    return m_pNames;
  }

  // After Names(): gives `scanner` the filter, with its search if that is made by now, else the
  // names alone with the search on its way, which replaces them when it comes. Stop() must be
  // called before the scanner goes.
  void Attach(CScanner& scanner) {
    CMutexLock lock(m_mutex);
    if (m_bSearchDone || m_pNames == nullptr) {
      scanner.SetFilter(m_pWith != nullptr ? m_pWith : m_pNames);
      return;
    }
    scanner.SetFilter(m_pNames);
    scanner.ExpectKeySearch();
    m_pScanner = &scanner;
  }

  // A scan that ends first does not wait for the search it no longer needs.
  void Stop() {
    m_bGiveUp.store(true);
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }

 private:
  void Build() {
    std::shared_ptr<const CNameFilter> pNames;
    RunNotingFatal([this, &pNames] {
      std::shared_ptr<CRuleIndex> pIndex;
      if (m_bColor) {
        pIndex = std::make_shared<CRuleIndex>();
        if (pIndex->Read(m_strText)) {
          pNames = CNameFilter::FromIndex(*pIndex, false);
        } else {
          pIndex = nullptr;
        }
      } else {
        pNames = CNameFilter::FromDocument(m_strText, false);
      }
      CMutexLock lock(m_mutex);
      m_pNames = pNames;
      m_pIndex = std::move(pIndex);
    });
    {
      CMutexLock lock(m_mutex);
      m_bNamesDone = true;  // the text is not read again
    }
    m_changed.notify_all();
    if (pNames == nullptr) {
      return;
    }
    std::shared_ptr<const CNameFilter> pWith;
    RunNotingFatal([&] { pWith = CNameFilter::WithKeySearch(pNames, pNames->Keys(), &m_bGiveUp); });
    CScanner* pScanner = nullptr;
    {
      CMutexLock lock(m_mutex);
      m_bSearchDone = true;
      m_pWith = pWith;
      pScanner = m_pScanner;
    }
    if (pScanner != nullptr) {
      // Unless a reload replaced the filter meanwhile: its own is made with its search.
      if (pWith != nullptr) {
        pScanner->ReplaceFilter(pNames, std::move(pWith));
      }
      pScanner->KeySearchSettled();  // in force, or never
    }
  }

  const std::string& m_strText;
  const bool m_bColor;
  std::atomic<bool> m_bGiveUp{false};
  CMutex m_mutex;
  std::condition_variable m_changed;  // with m_mutex: the names are made
  bool m_bNamesDone VULFIX_GUARDED_BY(m_mutex) = false;
  bool m_bSearchDone VULFIX_GUARDED_BY(m_mutex) = false;
  std::shared_ptr<const CNameFilter> m_pNames VULFIX_GUARDED_BY(m_mutex);
  std::shared_ptr<const CNameFilter> m_pWith VULFIX_GUARDED_BY(m_mutex);
  std::shared_ptr<CRuleIndex> m_pIndex VULFIX_GUARDED_BY(m_mutex);
  CScanner* m_pScanner VULFIX_GUARDED_BY(m_mutex) = nullptr;
  std::thread m_thread;
};

// Frees a string's buffer. Assigning an empty string would not: its one byte is copied into the
// buffer there, which is kept.
void LetGo(std::string& strText) {
  std::string().swap(strText);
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
  const char* pszTerm = std::getenv("TERM");
  const bool bDumb = pszTerm != nullptr && std::strcmp(pszTerm, "dumb") == 0;
  return isatty(STDOUT_FILENO) == 1 && !bDumb && (pszNoColor == nullptr || *pszNoColor == '\0');
}

// Loads the plug-in and the document, then explains, watches or scans, as `eMode` says.
int RunScan(const Options& options, Mode eMode, COutput& output, IWatchEnv& watchEnv) {
  std::string strRules;
  std::string strDigest;  // the watch names the document by it
  if (!ReadRulesOrSay(options.strRules, strRules, nullptr, nullptr,
                      eMode == Mode::kWatch ? &strDigest : nullptr)
           .Ok()) {
    return kExitError;
  }
  ovkhost::CPluginLoader plugin;
  if (const Status opened = OpenPlugin(options.strPlugin, plugin); !opened.Ok()) {
    Complain(opened.Why());
    return kExitError;
  }
  IVulFixInterface* pWorker = plugin.GetInterface();
  const auto start = std::chrono::steady_clock::now();
  // What vulfix-scan needs of the document, its filter (and with colour the keys with their
  // places), is read from it while the plug-in loads it.
  std::optional<CFilterBuild> filterBuild;
  if (eMode != Mode::kExplain) {
    filterBuild.emplace(strRules, UseColor(options));
  }
  if (pWorker->LoadScanRule(strRules) != 1) {
    Complain(RulesLabel(options.strRules) + ": " + WhyRejected(strRules));  // where and why
    return kExitError;
  }
  if (eMode == Mode::kExplain) {
    return RunExplain(options, strRules, *pWorker, output);
  }
  std::shared_ptr<CRuleIndex> pColorIndex;
  const std::shared_ptr<const CNameFilter> pFilter = filterBuild->Names(pColorIndex);
  if (FatalError() != 0) {
    return EndRun(output, kExitError);
  }
  // A watch's records may go elsewhere than standard output (--feed).
  CFeedOutput feed;
  if (const Status opened = eMode == Mode::kWatch ? feed.Open(options.feed) : Status();
      !opened.Ok()) {
    Complain("cannot write the feed: " + opened.Why());
    return kExitError;
  }
  COutput& records = feed.Output() != nullptr ? *feed.Output() : output;
  CPrinter printer(options, records, pColorIndex);
  CProgress progress(isatty(STDERR_FILENO) == 1 && !options.bNoProgress);
  CScanner scanner(options, *pWorker, printer, &progress);
  // The search, on its way, hands its filter to the scanner: it stops before the scanner goes.
  struct StopFirst {
    CFilterBuild& build;
    ~StopFirst() { build.Stop(); }
  } const stopFirst{*filterBuild};
  // The plug-in took the document: what its filter refuses need not be asked.
  filterBuild->Attach(scanner);
  // What is still wanted of the text; then it is let go: the plug-in holds the rules.
  const std::size_t nRules = pFilter != nullptr ? pFilter->Rules() : 0;
  if (eMode == Mode::kWatch) {
    FirstLoad first;
    first.nRules = nRules;
    first.strDigest = std::move(strDigest);
    first.dMilliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    LetGo(strRules);
    return EndRun(records, RunWatch(
                               options, RulesLabel(options.strRules), first,
                               [&options](std::string& strText, std::string& strWholeDigest,
                                          const std::atomic<bool>& bGiveUp) {
                                 return ReadRulesOrSay(options.strRules, strText, &bGiveUp, nullptr,
                                                       &strWholeDigest);
                               },
                               *pWorker, scanner, printer, records, watchEnv));
  }
  LetGo(strRules);
  scanner.Run();
  printer.Finish();
  if (FatalError() != 0) {
    return EndRun(output, kExitError);
  }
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

}  // namespace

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
