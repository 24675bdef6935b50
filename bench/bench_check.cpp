// What --check costs on a large document, beside what a scan of it holds: the time and the peak
// heap of CheckRuleDocument (the findings a unit's ExecStartPre= asks for at every start), and
// the peak of the plug-in's load of the same document, which is what a scan holds at its height.
// Counted by this host's allocator.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "AllocatorInterposer.h"
#include "ProcessPlugin.h"
#include "RuleCorpus.h"
#include "rules/RuleCheck.h"

namespace {

// The corpus's document as it is (keys with long tails of their own, as advisories name paths),
// or with every tenth key followed by one that is the last 24 bytes of it: keys that occur inside
// others, which --check must find (shadowed rules) and which its search must follow into the
// longer keys.
std::string DocumentOf(std::size_t nRules, bool bNested) {
  const vulfix_bench::RuleCorpus& corpus = vulfix_bench::CorpusOf(nRules);
  if (!bNested) {
    return corpus.strDocument;
  }
  std::string strDocument = "{\n";
  for (std::size_t i = 0; i < nRules; ++i) {
    const std::string& strKey = corpus.vecKeys[i];
    strDocument += "  \"" + strKey + "\": \"fix-" + std::to_string(i) + "\",\n";
    if (i % 10 == 0 && strKey.size() > 24) {
      strDocument +=
          "  \"" + strKey.substr(strKey.size() - 24) + "\": \"inner-" + std::to_string(i) + "\",\n";
    }
  }
  strDocument += "  \"/last\": \"x\"\n}\n";
  return strDocument;
}

// The peak heap of `run`, over what was in use before it.
template <typename Run>
double PeakOf(Run run) {
  alloc_interposer::SetCounting(true);
  const long long nBefore = alloc_interposer::CurrentUsage().nLiveBytes;
  alloc_interposer::ResetPeak();
  run();
  const long long nPeak = alloc_interposer::CurrentUsage().nPeakBytes;
  alloc_interposer::SetCounting(false);
  return static_cast<double>(nPeak - nBefore);
}

// Arguments: the rules; 1 for the document with keys inside others.
void BM_CheckDocument(benchmark::State& state) {
  const auto nRules = static_cast<std::size_t>(state.range(0));
  if (nRules > 100000 && std::getenv("MORVIL_BENCH_SMOKE") != nullptr) {
    for (auto _ : state) {
    }
    state.SetLabel("not made in a smoke run");
    return;
  }
  const std::string strDocument = DocumentOf(nRules, state.range(1) == 1);
  double dPeak = 0;
  std::size_t nShadowed = 0;
  for (auto _ : state) {
    vulfix_scan::RuleReport report;
    dPeak = PeakOf([&] {
      if (!vulfix_scan::CheckRuleDocument(strDocument, report)) {
        state.SkipWithError("the document was refused");
      }
    });
    nShadowed = report.shadowed.nCount;
  }
  IVulFixInterface& worker = vulfix_testkit::ProcessWorker(VULFIX_PLUGIN_PATH);
  worker.FreeScanRule();
  const double dLoadPeak = PeakOf([&] { worker.LoadScanRule(strDocument); });
  worker.FreeScanRule();
  const auto dDocument = static_cast<double>(strDocument.size());
  state.counters["document_bytes"] = dDocument;
  state.counters["check_peak_bytes"] = dPeak;
  state.counters["check_peak_x_document"] = dPeak / dDocument;
  state.counters["load_peak_bytes"] = dLoadPeak;
  state.counters["check_peak_x_load_peak"] = dPeak / dLoadPeak;
  state.counters["shadowed"] = static_cast<double>(nShadowed);
}

BENCHMARK(BM_CheckDocument)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
