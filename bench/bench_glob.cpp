// The exclusion globs of vulfix-scan: the patterns that stall a backtracking matcher beside a
// plain one, on the same text. Each checks its answer once before it is timed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "walk/Glob.h"

namespace {

enum class GlobCase { kPlain, kStars, kSegments };

void BM_Glob(benchmark::State& state, GlobCase eCase) {
  std::string strPattern;
  std::string strText;
  bool bExpected = false;
  switch (eCase) {
    case GlobCase::kPlain:  // a plain pattern on a name it does not match
      strPattern = "*.cache";
      strText.assign(200, 'a');
      break;
    case GlobCase::kStars:  // seven stars: minutes for a matcher that backtracks
      strPattern = "*a*a*a*a*a*a*a*b";
      strText.assign(200, 'a');
      break;
    case GlobCase::kSegments:  // "**/" six times on a 60-level path
      strPattern = "**/**/**/**/**/**/b";
      for (int i = 0; i < 60; ++i) {
        strText += "a/";
      }
      strText += 'a';
      break;
  }
  const vulfix_scan::CGlob glob(strPattern);
  if (glob.Matches(strText) != bExpected) {
    state.SkipWithError("wrong answer");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(glob.Matches(strText));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(strText.size()));
}

BENCHMARK_CAPTURE(BM_Glob, plain, GlobCase::kPlain);
BENCHMARK_CAPTURE(BM_Glob, stars, GlobCase::kStars);
BENCHMARK_CAPTURE(BM_Glob, segments, GlobCase::kSegments);

}  // namespace
