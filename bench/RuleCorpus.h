// Realistic rule documents for the benchmarks, made the same way on every run.
#ifndef MORVILVULFIX_BENCH_RULECORPUS_H_
#define MORVILVULFIX_BENCH_RULECORPUS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace vulfix_bench {

// What the rule texts of a corpus look like.
enum class RuleTexts {
  kPlain,  // 30 to 200 bytes of plain words
  kJson,   // about 300 bytes: a JSON object, its quotes escaped in the document
};

// A rule document of `nRules` rules: keys are absolute paths of 40 to 80 bytes whose file names
// are mostly distinct (one in five comes from a small shared pool), rule texts as `eTexts` says.
// The keys and texts are kept in document order, the texts as the plug-in hands them back.
struct RuleCorpus {
  std::string strDocument;
  std::vector<std::string> vecKeys;
  std::vector<std::string> vecRules;
};

// The corpus of `nRules` rules; built on first use and kept.
const RuleCorpus& CorpusOf(std::size_t nRules, RuleTexts eTexts = RuleTexts::kPlain);

}  // namespace vulfix_bench

#endif  // MORVILVULFIX_BENCH_RULECORPUS_H_
