#include "ScanRun.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ovkhost/PluginLoader.h>

#include "ExitCode.h"
#include "ExplainRun.h"
#include "Fatal.h"
#include "FilterBuild.h"
#include "PluginSearch.h"
#include "RunEnd.h"
#include "Scanner.h"
#include "pool/MatcherPool.h"
#include "report/FeedTarget.h"
#include "report/Messages.h"
#include "report/Printer.h"
#include "rules/DocumentReader.h"
#include "rules/NameFilter.h"
#include "rules/Rejection.h"
#include "rules/RuleIndex.h"
#include "watch/Watcher.h"

namespace vulfix_scan {
namespace {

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

// The pool of matchers a scan of `strRules` answers with, or null: forked here, before any thread
// of this process is made (a fork keeps only the calling thread), when --matchers asks for more
// than one or, by default, when the document may hold kPoolRules rules (a rule takes 8 bytes at
// the least: "k":"r",). Its forker counts the rules, and with fewer ends at once.
std::unique_ptr<CMatcherPool> StartPool(const Options& options, IVulFixInterface& worker,
                                        std::string& strRules) {
  CMatcherPool::Settings settings;
  settings.nMatchers = options.nMatchers != 0 ? options.nMatchers : DefaultMatchers();
  settings.nMinRules = options.nMatchers != 0 ? 0 : kPoolRules;
  settings.nMinWork = options.nMatchers != 0 ? 0 : kPoolWork;
  settings.bLoadAtOnce = options.nMatchers != 0 || strRules.size() >= kPoolLoadAtOnceBytes;
  settings.bounds.nMostPathBytes = kMaxInputPathBytes;
  if (settings.nMatchers < 2 || strRules.size() < 8 * settings.nMinRules) {
    return nullptr;
  }
  return CMatcherPool::Start(worker, strRules, settings);
}

// A watch whose document cannot be read or loaded at the start: said as the run asked (a JSON
// line at the error's priority under --json), and a configuration to mend, not a fault to start
// again on. `strDigest`: the refused document's SHA-256, when it could be read.
int RefusedAtStart(const Options& options, const std::string& strWhy,
                   const std::string& strDigest) {
  const std::string strLabel = RulesLabel(options.strRules);
  std::vector<LogField> vecFields = {{"document", strLabel}};
  if (!strDigest.empty()) {
    vecFields.push_back({"sha256", strDigest});
  }
  Log(LogLevel::kError, "reject", strLabel + ": " + strWhy + "; nothing to watch with", vecFields);
  return kExitNotConfigured;
}

}  // namespace

int RunScan(const Options& options, Mode eMode, COutput& output, IWatchEnv& watchEnv) {
  std::string strRules;
  std::string strDigest;  // the watch names the document by it
  const bool bWatch = eMode == Mode::kWatch;
  // Before the read: a write after it, before the watch on the document is set, is found then.
  const DocumentStamp stamp = bWatch ? StampDocument(options.strRules) : DocumentStamp();
  if (const Status read =
          ReadRules(options.strRules, strRules, nullptr, nullptr, bWatch ? &strDigest : nullptr);
      !read.Ok()) {
    if (bWatch) {
      return RefusedAtStart(options, read.Why(), "");
    }
    Complain(RulesLabel(options.strRules) + ": " + read.Why());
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
  std::unique_ptr<CMatcherPool> pPool;
  if (eMode == Mode::kScan) {
    pPool = StartPool(options, *pWorker, strRules);
  }
  std::optional<CFilterBuild> filterBuild;
  if (eMode != Mode::kExplain) {
    filterBuild.emplace(strRules, UseColor(options), bWatch);
  }
  if (pWorker->LoadScanRule(strRules) != 1) {
    if (bWatch) {
      return RefusedAtStart(options, WhyRejected(strRules), strDigest);
    }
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
  CScanner scanner(options, *pWorker, printer, &progress,
                   [](const std::string& strMessage) { Complain(strMessage); });
  scanner.SetMatcherPool(pPool.get());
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
    first.stamp = stamp;
    first.dMilliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    LetGo(strRules);
    filterBuild->Loaded();
    return EndRun(records, RunWatch(
                               options, RulesLabel(options.strRules), first,
                               [&options](std::string& strText, std::string& strWholeDigest,
                                          const std::atomic<bool>& bGiveUp) {
                                 return ReadRules(options.strRules, strText, &bGiveUp, nullptr,
                                                  &strWholeDigest)
                                     .Within(RulesLabel(options.strRules));
                               },
                               *pWorker, scanner, printer, records, watchEnv));
  }
  LetGo(strRules);
  filterBuild->Loaded();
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
    if (pPool != nullptr && pPool->Ready()) {
      const CMatcherPool::Stats stats = pPool->TakeStats();
      std::fprintf(stderr,
                   "matchers: %u, %u replaced; paths they answered: %llu; the largest private "
                   "memory of one: %zu kB\n",
                   stats.nMatchers, stats.nReplaced, stats.nAsked, stats.nMostPrivateKb);
    }
  }
  if (scanner.Matched() > 0 && options.eFormat == OutputFormat::kQuiet) {
    return kExitMatch;
  }
  if (scanner.HadError()) {
    return kExitError;
  }
  return scanner.Matched() > 0 ? kExitMatch : kExitNoMatch;
}

}  // namespace vulfix_scan
