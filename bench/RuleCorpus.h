// Realistic rule documents for the benchmarks, made the same way on every run.
#ifndef MORVILVULFIX_BENCH_RULECORPUS_H_
#define MORVILVULFIX_BENCH_RULECORPUS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace vulfix_bench {

// A rule document of `nRules` rules: keys are absolute paths of 40 to 80 bytes whose file names
// are mostly distinct (one in five comes from a small shared pool), rule texts are 30 to 200
// bytes. The keys and texts are kept in document order.
struct RuleCorpus {
  std::string strDocument;
  std::vector<std::string> vecKeys;
  std::vector<std::string> vecRules;
};

// The corpus of `nRules` rules; built on first use and kept.
const RuleCorpus& CorpusOf(std::size_t nRules);

}  // namespace vulfix_bench

#endif  // MORVILVULFIX_BENCH_RULECORPUS_H_
