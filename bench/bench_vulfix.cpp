// Benchmarks of the plug-in, each beside a baseline measured in the same run: loading beside a
// plain RapidJSON DOM parse, matching beside a hand-written store doing the same work with the
// same facilities, matching under continuous reloads beside matching alone, and the heap the
// store holds. The plug-in is loaded with dlopen and called through its interface.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include <ovkhost/OvkHost.h>  // this executable supplies the ovk facilities to the plug-in

#include "AllocatorInterposer.h"
#include "ProcessPlugin.h"
#include "RuleCorpus.h"
#include "RuleDocument.h"

namespace {

using vulfix_bench::CorpusOf;
using vulfix_bench::RuleCorpus;

constexpr std::size_t kLargeStore = 100000;

IVulFixInterface& Worker() {
  return vulfix_testkit::ProcessWorker(VULFIX_PLUGIN_PATH);
}

// ---------------------------------------------------------------------------------------------
// Load

void BM_Load(benchmark::State& state) {
  const RuleCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(0)));
  IVulFixInterface& worker = Worker();
  if (worker.LoadScanRule(corpus.strDocument) != 1) {
    state.SkipWithError("the plug-in rejected the corpus");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(worker.LoadScanRule(corpus.strDocument));
  }
  worker.FreeScanRule();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.strDocument.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PlainDomParse(benchmark::State& state) {
  const RuleCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(0)));
  {
    rapidjson::Document document;
    document.Parse(corpus.strDocument.data(), corpus.strDocument.size());
    if (document.HasParseError() || document.MemberCount() != corpus.vecKeys.size()) {
      state.SkipWithError("RapidJSON did not read the corpus");
      return;
    }
  }
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(corpus.strDocument.data(), corpus.strDocument.size());
    benchmark::DoNotOptimize(document.IsObject());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.strDocument.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The same load into an empty store: what building costs without freeing the rules it replaces.
void BM_LoadIntoEmpty(benchmark::State& state) {
  const RuleCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(0)));
  IVulFixInterface& worker = Worker();
  for (auto _ : state) {
    state.PauseTiming();
    worker.FreeScanRule();
    state.ResumeTiming();
    benchmark::DoNotOptimize(worker.LoadScanRule(corpus.strDocument));
  }
  worker.FreeScanRule();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.strDocument.size()));
}
// The plug-in's parse routine alone, with a sink that keeps nothing: what a load costs before
// the store is built.
void BM_ParseOnly(benchmark::State& state) {
  const RuleCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(0)));
  class CCounter final : public vulfix::IRuleSink {
   public:
    void OnRule(const std::string&, std::string_view) override { ++m_nRules; }
    std::size_t m_nRules = 0;
  };
  for (auto _ : state) {
    CCounter counter;
    const vulfix::ParseOutcome outcome = vulfix::ParseRuleDocument(corpus.strDocument, counter);
    if (!outcome || counter.m_nRules != corpus.vecKeys.size()) {
      state.SkipWithError("the parse routine did not read the corpus");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.strDocument.size()));
}

BENCHMARK(BM_ParseOnly)->Arg(kLargeStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadIntoEmpty)->Arg(kLargeStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(100)->Arg(10000)->Arg(kLargeStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDomParse)->Arg(100)->Arg(10000)->Arg(kLargeStore)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Match

// The same work as the plug-in's match, written out with the same facilities.
class CBaselineStore {
 public:
  explicit CBaselineStore(const RuleCorpus& corpus) {
    for (std::size_t i = 0; i < corpus.vecKeys.size(); ++i) {
      m_setNames.insert(ovk::CFileInfo(corpus.vecKeys[i]).fileName());
      m_listRules.emplace_back(corpus.vecKeys[i], corpus.vecRules[i]);
    }
  }

  int Match(const std::string& strPath, std::string& strRule) {
    const std::string strName = ovk::CFileInfo(strPath).fileName();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_setNames.find(strName) == m_setNames.end()) {
      return 0;
    }
    for (const auto& rule : m_listRules) {
      if (ovk::CStringUtil::stringContains(strPath, rule.first)) {
        strRule = rule.second;
        return 1;
      }
    }
    return 0;
  }

 private:
  std::mutex m_mutex;
  std::set<std::string> m_setNames;
  std::list<std::pair<std::string, std::string>> m_listRules;
};

enum class MatchCase { kMiss, kFirst, kMiddle, kLast };

// The path for a case, and the rule text it must get ("" for a miss).
std::pair<std::string, std::string> PathFor(MatchCase eCase) {
  const RuleCorpus& corpus = CorpusOf(kLargeStore);
  switch (eCase) {
    case MatchCase::kMiss:
      return {"/mnt/host/usr/lib/vendor7/pkg1/no-such-component.so", ""};
    case MatchCase::kFirst:
      return {"/mnt/host" + corpus.vecKeys.front(), corpus.vecRules.front()};
    case MatchCase::kMiddle:
      return {"/mnt/host" + corpus.vecKeys[kLargeStore / 2], corpus.vecRules[kLargeStore / 2]};
    case MatchCase::kLast:
      return {"/mnt/host" + corpus.vecKeys.back(), corpus.vecRules.back()};
  }
  return {};
}

bool LoadLargeStore() {
  static const bool s_bLoaded = Worker().LoadScanRule(CorpusOf(kLargeStore).strDocument) == 1;
  return s_bLoaded;
}

template <class MatchFn>
void RunMatch(benchmark::State& state, MatchCase eCase, MatchFn match) {
  const auto [strPath, strExpected] = PathFor(eCase);
  std::string strRule;
  const int nFirst = match(strPath, strRule);
  if (nFirst != (strExpected.empty() ? 0 : 1) || (nFirst == 1 && strRule != strExpected)) {
    state.SkipWithError("the first answer is wrong");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(match(strPath, strRule));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Match(benchmark::State& state, MatchCase eCase) {
  if (!LoadLargeStore()) {
    state.SkipWithError("the plug-in rejected the corpus");
    return;
  }
  IVulFixInterface& worker = Worker();
  RunMatch(state, eCase, [&](const std::string& strPath, std::string& strRule) {
    return worker.IsRuleMatch(strPath, strRule);
  });
}

void BM_MatchBaseline(benchmark::State& state, MatchCase eCase) {
  static CBaselineStore* s_pStore = new CBaselineStore(CorpusOf(kLargeStore));
  RunMatch(state, eCase, [&](const std::string& strPath, std::string& strRule) {
    return s_pStore->Match(strPath, strRule);
  });
}

BENCHMARK_CAPTURE(BM_Match, miss, MatchCase::kMiss);
BENCHMARK_CAPTURE(BM_MatchBaseline, miss, MatchCase::kMiss);
BENCHMARK_CAPTURE(BM_Match, hit_first, MatchCase::kFirst);
BENCHMARK_CAPTURE(BM_MatchBaseline, hit_first, MatchCase::kFirst);
BENCHMARK_CAPTURE(BM_Match, hit_middle, MatchCase::kMiddle)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MatchBaseline, hit_middle, MatchCase::kMiddle)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Match, hit_last, MatchCase::kLast)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MatchBaseline, hit_last, MatchCase::kLast)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Contention

std::chrono::milliseconds ContentionDuration() {
  const char* pszMs = std::getenv("MORVIL_BENCH_CONTENTION_MS");
  const long nMs = pszMs != nullptr ? std::strtol(pszMs, nullptr, 10) : 2000;
  return std::chrono::milliseconds(nMs > 0 ? nMs : 2000);
}

double Percentile(const std::vector<std::int64_t>& vecSorted, double dFraction) {
  if (vecSorted.empty()) {
    return 0;
  }
  const auto nIndex =
      static_cast<std::size_t>(dFraction * static_cast<double>(vecSorted.size() - 1));
  return static_cast<double>(vecSorted[nIndex]) / 1000.0;
}

// range(0) matching threads, with range(1) == 1 one more thread reloading the 100,000-rule
// document without pause. The matchers ask the questions a scan mostly asks: four in five
// paths have a file name no rule has, one in five hits one of the first hundred rules.
void BM_Contention(benchmark::State& state) {
  if (!LoadLargeStore()) {
    state.SkipWithError("the plug-in rejected the corpus");
    return;
  }
  const RuleCorpus& corpus = CorpusOf(kLargeStore);
  IVulFixInterface& worker = Worker();
  const auto nMatchers = static_cast<std::size_t>(state.range(0));
  const bool bReload = state.range(1) == 1;
  std::vector<std::string> vecPaths;
  for (std::size_t i = 0; i < 1000; ++i) {
    vecPaths.push_back(i % 5 == 0 ? "/mnt/host" + corpus.vecKeys[i % 100]
                                  : "/mnt/host/data/file-" + std::to_string(i) + ".bin");
  }
  std::vector<std::int64_t> vecAll;
  long nReloads = 0;
  double dSeconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<std::int64_t>> vecLatencies(nMatchers);
    std::atomic<bool> bStop{false};  // read by every thread, set once by this one
    std::thread reloader;
    if (bReload) {
      reloader = std::thread([&] {
        while (!bStop) {
          worker.LoadScanRule(corpus.strDocument);
          ++nReloads;
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> vecMatchers;
    for (std::size_t t = 0; t < nMatchers; ++t) {
      vecMatchers.emplace_back([&, t] {
        std::vector<std::int64_t>& vecMine = vecLatencies[t];
        vecMine.reserve(1 << 22);
        std::string strRule;
        for (std::size_t i = t * 7; !bStop; ++i) {
          const auto before = std::chrono::steady_clock::now();
          worker.IsRuleMatch(vecPaths[i % vecPaths.size()], strRule);
          const auto after = std::chrono::steady_clock::now();
          vecMine.push_back(
              std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count());
        }
      });
    }
    std::this_thread::sleep_for(ContentionDuration());
    bStop = true;
    for (std::thread& matcher : vecMatchers) {
      matcher.join();
    }
    dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (reloader.joinable()) {
      reloader.join();
    }
    for (const auto& vecMine : vecLatencies) {
      vecAll.insert(vecAll.end(), vecMine.begin(), vecMine.end());
    }
  }
  std::sort(vecAll.begin(), vecAll.end());
  state.counters["p50_us"] = Percentile(vecAll, 0.50);
  state.counters["p99_us"] = Percentile(vecAll, 0.99);
  state.counters["p999_us"] = Percentile(vecAll, 0.999);
  state.counters["max_us"] = vecAll.empty() ? 0 : static_cast<double>(vecAll.back()) / 1000.0;
  state.counters["matches_per_s"] = static_cast<double>(vecAll.size()) / dSeconds;
  state.counters["reloads"] = static_cast<double>(nReloads);
}

BENCHMARK(BM_Contention)
    ->ArgNames({"matchers", "reload"})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Memory

// Heap held by the store of the 100,000-rule document, and the peak of reloading it over
// itself, counted by this host's allocator.
void BM_Memory(benchmark::State& state) {
  const RuleCorpus& corpus = CorpusOf(kLargeStore);
  IVulFixInterface& worker = Worker();
  const auto dDocument = static_cast<double>(corpus.strDocument.size());
  double dStore = 0;
  double dReloadExtra = 0;
  for (auto _ : state) {
    worker.FreeScanRule();
    alloc_interposer::SetCounting(true);
    const long long nEmpty = alloc_interposer::CurrentUsage().nLiveBytes;
    if (worker.LoadScanRule(corpus.strDocument) != 1) {
      state.SkipWithError("the plug-in rejected the corpus");
      break;
    }
    const long long nLoaded = alloc_interposer::CurrentUsage().nLiveBytes;
    alloc_interposer::ResetPeak();
    worker.LoadScanRule(corpus.strDocument);
    const alloc_interposer::Usage reloaded = alloc_interposer::CurrentUsage();
    worker.FreeScanRule();
    alloc_interposer::SetCounting(false);
    dStore = static_cast<double>(nLoaded - nEmpty);
    dReloadExtra = static_cast<double>(reloaded.nPeakBytes - nLoaded);
  }
  state.counters["document_bytes"] = dDocument;
  state.counters["store_bytes"] = dStore;
  state.counters["store_bytes_per_rule"] = dStore / static_cast<double>(kLargeStore);
  state.counters["store_x_document"] = dStore / dDocument;
  // The reload's peak: the old store, what the reload added at its highest, and the document.
  state.counters["reload_peak_bytes"] = dStore + dReloadExtra + dDocument;
  state.counters["reload_peak_x_allowance"] =
      (dStore + dReloadExtra + dDocument) / (2 * dStore + dDocument);
  state.counters["reload_peak_over_allowance_bytes"] = dReloadExtra - dStore;
}

BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
