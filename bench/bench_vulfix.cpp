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
#include <filesystem>
#include <list>
#include <map>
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
// The plain way

// The same work as the plug-in's load and match, done the plain way with the same facilities: a
// DOM parse, then a std::list and a std::set filled from it member by member, swapped in under
// a std::mutex; a match takes the file name, looks it up and walks the list.
class CPlainStore {
 public:
  bool Load(const std::string& strDocument) {
    rapidjson::Document document;
    document.Parse(strDocument.data(), strDocument.size());
    if (document.HasParseError() || !document.IsObject()) {
      return false;
    }
    std::list<std::pair<std::string, std::string>> listRules;
    std::set<std::string> setNames;
    for (const auto& member : document.GetObject()) {
      if (!member.value.IsString()) {
        continue;
      }
      std::string strKey(member.name.GetString(), member.name.GetStringLength());
      std::string strRule(member.value.GetString(), member.value.GetStringLength());
      if (strKey.empty() || strRule.empty()) {
        continue;
      }
      setNames.insert(ovk::CFileInfo(strKey).fileName());
      listRules.emplace_back(std::move(strKey), std::move(strRule));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listRules.swap(listRules);
    m_setNames.swap(setNames);
    return true;  // the replaced store is freed here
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

// ---------------------------------------------------------------------------------------------
// Load, on a churned heap: each load replaces the store the previous one built, as a host that
// refreshes its rules does, so the heap holds the blocks of the stores freed before.

vulfix_bench::RuleTexts TextsOf(const benchmark::State& state) {
  return state.range(0) == 1 ? vulfix_bench::RuleTexts::kJson : vulfix_bench::RuleTexts::kPlain;
}

void SetBytes(benchmark::State& state, const RuleCorpus& corpus) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.strDocument.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.vecKeys.size()));
}

void BM_Load(benchmark::State& state) {
  const RuleCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(1)), TextsOf(state));
  IVulFixInterface& worker = Worker();
  std::string strRule;
  if (worker.LoadScanRule(corpus.strDocument) != 1 ||
      worker.IsRuleMatch(corpus.vecKeys.back(), strRule) != 1 || strRule.empty()) {
    state.SkipWithError("the plug-in did not take the corpus");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(worker.LoadScanRule(corpus.strDocument));
  }
  worker.FreeScanRule();
  SetBytes(state, corpus);
}

void BM_PlainLoad(benchmark::State& state) {
  const RuleCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(1)), TextsOf(state));
  CPlainStore store;
  std::string strRule;
  if (!store.Load(corpus.strDocument) || store.Match(corpus.vecKeys.back(), strRule) != 1 ||
      strRule != corpus.vecRules.back()) {
    state.SkipWithError("the plain store did not take the corpus");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.Load(corpus.strDocument));
  }
  SetBytes(state, corpus);
}

void BM_PlainDomParse(benchmark::State& state) {
  const RuleCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(1)), TextsOf(state));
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
  SetBytes(state, corpus);
}

// The contract's containers alone, filled from texts already parsed: a std::list of (key, rule)
// and a std::set of the keys' file names, swapped in under a mutex and the replaced ones freed, as
// a load does after its parse. A load costs this and its parse.
void BM_FillContainers(benchmark::State& state) {
  const RuleCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(1)), TextsOf(state));
  std::mutex mutex;
  std::list<std::pair<std::string, std::string>> listStore;
  std::set<std::string> setStore;
  for (auto _ : state) {
    std::list<std::pair<std::string, std::string>> listRules;
    std::set<std::string> setNames;
    for (std::size_t i = 0; i < corpus.vecKeys.size(); ++i) {
      setNames.insert(ovk::CFileInfo(corpus.vecKeys[i]).fileName());
      listRules.emplace_back(corpus.vecKeys[i], corpus.vecRules[i]);
    }
    std::lock_guard<std::mutex> lock(mutex);
    listStore.swap(listRules);
    setStore.swap(setNames);
  }
  benchmark::DoNotOptimize(listStore.size());
  SetBytes(state, corpus);
}

// Freeing a replaced store alone: the store of a load on the churned heap, emptied.
void BM_FreeStore(benchmark::State& state) {
  const RuleCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(1)), TextsOf(state));
  IVulFixInterface& worker = Worker();
  for (auto _ : state) {
    state.PauseTiming();
    if (worker.LoadScanRule(corpus.strDocument) != 1) {
      state.SkipWithError("the plug-in rejected the corpus");
      break;
    }
    state.ResumeTiming();
    worker.FreeScanRule();
  }
  SetBytes(state, corpus);
}

// The plug-in's parse routine alone, with a sink that keeps nothing: what a load costs before
// the store is built.
void BM_ParseOnly(benchmark::State& state) {
  const RuleCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(1)), TextsOf(state));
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
  SetBytes(state, corpus);
}

// The parse routine reading the keys alone, each rule text checked and passed over: the plug-in's
// first reading of a document, for the file names.
void BM_ParseKeys(benchmark::State& state) {
  const RuleCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(1)), TextsOf(state));
  class CCounter final : public vulfix::IRuleSink {
   public:
    void OnRule(const std::string&, std::string_view) override { ++m_nRules; }
    std::size_t m_nRules = 0;
  };
  for (auto _ : state) {
    CCounter counter;
    const vulfix::ParseOutcome outcome =
        vulfix::ParseRuleDocument(corpus.strDocument, counter, vulfix::ValueTexts::kChecked);
    if (!outcome || counter.m_nRules != corpus.vecKeys.size()) {
      state.SkipWithError("the parse routine did not read the corpus");
      break;
    }
  }
  SetBytes(state, corpus);
}

void LoadArgs(benchmark::internal::Benchmark* pBenchmark) {
  pBenchmark->ArgNames({"json", "rules"})->Unit(benchmark::kMillisecond);
  for (const int nJson : {0, 1}) {
    pBenchmark->Args({nJson, static_cast<int>(kLargeStore)});
  }
}

BENCHMARK(BM_ParseOnly)->Apply(LoadArgs);
BENCHMARK(BM_ParseKeys)->Apply(LoadArgs);
BENCHMARK(BM_Load)->Args({0, 100})->Args({0, 10000})->Apply(LoadArgs);
BENCHMARK(BM_PlainLoad)->Apply(LoadArgs);
BENCHMARK(BM_FillContainers)->Apply(LoadArgs);
BENCHMARK(BM_PlainDomParse)->Apply(LoadArgs);
BENCHMARK(BM_FreeStore)->Apply(LoadArgs);

// ---------------------------------------------------------------------------------------------
// Load and match on a fresh heap, in a process of their own
//
// The first load of a new process carves its blocks in order from untouched memory; a match
// then walks a list laid out as it was built. Each child process builds the corpus, loads it
// once and times that load and a hit on the last rule, then reloads it ten times on the heap
// that churns, and times the same hit again.

constexpr int kChildReloads = 10;
constexpr int kChildProcesses = 5;

// MORVIL_BENCH_SMOKE set: one child with two reloads, enough to show that the protocol works.
bool Smoke() {
  const char* pszSmoke = std::getenv("MORVIL_BENCH_SMOKE");
  return pszSmoke != nullptr && *pszSmoke != '\0';
}

double MedianOf(std::vector<double> vecValues) {
  std::sort(vecValues.begin(), vecValues.end());
  return vecValues.empty() ? 0 : vecValues[vecValues.size() / 2];
}

template <class Fn>
double MillisecondsOf(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The child's side: prints "name value" lines, returns its exit status.
int RunFreshHeapChild(bool bJson, bool bPlain) {
  const RuleCorpus& corpus = CorpusOf(
      kLargeStore, bJson ? vulfix_bench::RuleTexts::kJson : vulfix_bench::RuleTexts::kPlain);
  const std::string strPath = "/mnt/host" + corpus.vecKeys.back();
  CPlainStore plain;
  IVulFixInterface* pWorker = bPlain ? nullptr : &Worker();
  auto load = [&] {
    return bPlain ? plain.Load(corpus.strDocument) : pWorker->LoadScanRule(corpus.strDocument) == 1;
  };
  std::string strRule;
  auto hitLast = [&] {
    std::vector<double> vecTimes;
    for (int i = 0; i < 30; ++i) {
      vecTimes.push_back(MillisecondsOf([&] {
        benchmark::DoNotOptimize(bPlain ? plain.Match(strPath, strRule)
                                        : pWorker->IsRuleMatch(strPath, strRule));
      }));
    }
    return MedianOf(vecTimes);
  };
  bool bLoaded = true;
  const double dLoadFresh = MillisecondsOf([&] { bLoaded = load(); });
  if (!bLoaded ||
      (bPlain ? plain.Match(strPath, strRule) : pWorker->IsRuleMatch(strPath, strRule)) != 1 ||
      strRule != corpus.vecRules.back()) {
    return 1;
  }
  const double dHitFresh = hitLast();
  std::vector<double> vecReloads;
  for (int i = 0; i < (Smoke() ? 2 : kChildReloads); ++i) {
    vecReloads.push_back(MillisecondsOf([&] { load(); }));
  }
  const double dHitReloaded = hitLast();
  std::printf(
      "load_fresh_ms %.6f\nload_churned_ms %.6f\nhit_last_fresh_us %.6f\n"
      "hit_last_reloaded_us %.6f\n",
      dLoadFresh, MedianOf(vecReloads), dHitFresh * 1e3, dHitReloaded * 1e3);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// The parent's side: the medians over kChildProcesses children.
void BM_FreshHeap(benchmark::State& state) {
  const bool bJson = state.range(0) == 1;
  const bool bPlain = state.range(1) == 1;
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    for (int n = 0; n < (Smoke() ? 1 : kChildProcesses); ++n) {
      static const std::string s_strSelf = std::filesystem::read_symlink("/proc/self/exe");
      const std::string strCommand = "'" + s_strSelf + "' --fresh-heap-child " +
                                     std::to_string(bJson ? 1 : 0) + " " +
                                     std::to_string(bPlain ? 1 : 0);
      std::FILE* pChild = popen(strCommand.c_str(), "r");
      char szName[64];
      double dValue = 0;
      while (pChild != nullptr && std::fscanf(pChild, "%63s %lf", szName, &dValue) == 2) {
        figures[szName].push_back(dValue);
      }
      if (pChild == nullptr || pclose(pChild) != 0) {
        state.SkipWithError("a fresh-heap child failed");
        return;
      }
    }
  }
  for (const auto& [strName, vecValues] : figures) {
    state.counters[strName] = MedianOf(vecValues);
  }
  state.counters["hit_last_reloaded_x_fresh"] =
      MedianOf(figures["hit_last_reloaded_us"]) / MedianOf(figures["hit_last_fresh_us"]);
}

BENCHMARK(BM_FreshHeap)
    ->ArgNames({"json", "plain"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Repetitions(1)  // each run already takes the median of kChildProcesses children
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Match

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
  static CPlainStore* s_pStore = [] {
    auto* pStore = new CPlainStore;
    pStore->Load(CorpusOf(kLargeStore).strDocument);
    return pStore;
  }();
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

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--fresh-heap-child") {
    return RunFreshHeapChild(std::string(argv[2]) == "1", std::string(argv[3]) == "1");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
