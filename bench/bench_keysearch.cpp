// The host's key search (CKeySearch) beside Hyperscan's literal mode where the build has it, and
// beside asking the host's CStringUtil of each key in turn: build time and memory at 1,000, 10,000
// and 100,000 keys, and the time to answer a path. Each checks its answers on the first paths
// against the plain search once, before it is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <ovk/StringUtil.h>

#include "rules/KeySearch.h"

#if defined(MORVIL_HAVE_HYPERSCAN)
#include <hs/hs.h>
#endif

namespace {

// Keys as rule documents hold them: two or three path components from a vocabulary of 20,000
// words, now and then absolute, now and then ending in an extension, or a file name alone; paths
// of four to eight components, one in 50 holding a key.
struct KeyCorpus {
  std::vector<std::string> vecKeys;
  std::vector<std::string> vecPaths;
};

const KeyCorpus& CorpusOf(std::size_t nKeys) {
  static std::vector<std::pair<std::size_t, KeyCorpus>> s_corpora;
  for (const auto& [nSize, corpus] : s_corpora) {
    if (nSize == nKeys) {
      return corpus;
    }
  }
  std::mt19937 random(static_cast<unsigned>(nKeys));
  std::vector<std::string> vecWords;
  for (int i = 0; i < 20000; ++i) {
    std::string strWord;
    for (auto n = 3 + random() % 8; n > 0; --n) {
      strWord += static_cast<char>('a' + random() % 26);
    }
    vecWords.push_back(strWord);
  }
  const char* const extensions[] = {".conf", ".php", ".so", ".ini", ".json", ".py"};
  KeyCorpus corpus;
  for (std::size_t i = 0; i < nKeys; ++i) {
    std::string strKey;
    if (random() % 4 == 0) {
      strKey = vecWords[random() % vecWords.size()] + extensions[random() % std::size(extensions)];
    } else {
      strKey = random() % 3 == 0 ? "/" : "";
      for (auto n = 2 + random() % 2; n > 0; --n) {
        strKey += vecWords[random() % vecWords.size()] + (n > 1 ? "/" : "");
      }
      if (random() % 2 == 0) {
        strKey += extensions[random() % std::size(extensions)];
      }
    }
    corpus.vecKeys.push_back(strKey);
  }
  for (int i = 0; i < 4000; ++i) {
    std::string strPath;
    for (auto n = 4 + random() % 5; n > 0; --n) {
      strPath += "/" + vecWords[random() % vecWords.size()];
    }
    strPath += extensions[random() % std::size(extensions)];
    if (i % 50 == 0) {
      strPath.insert(strPath.size() / 2, corpus.vecKeys[random() % nKeys]);
    }
    corpus.vecPaths.push_back(strPath);
  }
  s_corpora.emplace_back(nKeys, std::move(corpus));
  return s_corpora.back().second;
}

// How many paths each search is checked on before it is timed: the plain search of 100,000
// keys takes about a millisecond a path.
constexpr std::size_t kChecked = 400;

std::vector<bool> PlainAnswers(const KeyCorpus& corpus) {
  std::vector<bool> vecAnswers;
  for (std::size_t n = 0; n < kChecked; ++n) {
    const std::string& strPath = corpus.vecPaths[n];
    vecAnswers.push_back(
        std::any_of(corpus.vecKeys.begin(), corpus.vecKeys.end(), [&](const std::string& strKey) {
          return ovk::CStringUtil::stringContains(strPath, strKey);
        }));
  }
  return vecAnswers;
}

const std::vector<bool>& AnswersOf(std::size_t nKeys) {
  static std::vector<std::pair<std::size_t, std::vector<bool>>> s_answers;
  for (const auto& [nSize, vecAnswers] : s_answers) {
    if (nSize == nKeys) {
      return vecAnswers;
    }
  }
  s_answers.emplace_back(nKeys, PlainAnswers(CorpusOf(nKeys)));
  return s_answers.back().second;
}

void SetCounters(benchmark::State& state, std::size_t nBytes) {
  state.counters["bytes"] = static_cast<double>(nBytes);
}

void BM_KeySearchBuild(benchmark::State& state) {
  const KeyCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(0)));
  std::size_t nBytes = 0;
  for (auto _ : state) {
    const vulfix_scan::CKeySearch search(
        std::vector<std::string_view>(corpus.vecKeys.begin(), corpus.vecKeys.end()));
    nBytes = search.Bytes();
    benchmark::DoNotOptimize(nBytes);
  }
  SetCounters(state, nBytes);
}

// Checks `search` once against the plain search, then times its answer, path after path.
template <class Search>
void TimePaths(benchmark::State& state, const Search& search, const char* pszWho) {
  const auto nKeys = static_cast<std::size_t>(state.range(0));
  const KeyCorpus& corpus = CorpusOf(nKeys);
  const std::vector<bool>& vecAnswers = AnswersOf(nKeys);
  for (std::size_t i = 0; i < kChecked; ++i) {
    if (search.AnyIn(corpus.vecPaths[i]) != vecAnswers[i]) {
      state.SkipWithError(
          (std::string(pszWho) + " answered otherwise than the plain search").c_str());
      return;
    }
  }
  std::size_t nAt = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(search.AnyIn(corpus.vecPaths[nAt]));
    nAt = nAt + 1 == corpus.vecPaths.size() ? 0 : nAt + 1;
  }
}

void BM_KeySearchPath(benchmark::State& state) {
  const KeyCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(0)));
  const vulfix_scan::CKeySearch search(
      std::vector<std::string_view>(corpus.vecKeys.begin(), corpus.vecKeys.end()));
  TimePaths(state, search, "the key search");
}

// Each key asked in turn, as the plug-in's walk of its list does for a path that passes its
// file-name filter and holds no key.
void BM_EachKeyPath(benchmark::State& state) {
  const KeyCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(0)));
  std::size_t nAt = 0;
  for (auto _ : state) {
    const std::string& strPath = corpus.vecPaths[nAt];
    benchmark::DoNotOptimize(
        std::any_of(corpus.vecKeys.begin(), corpus.vecKeys.end(), [&](const std::string& strKey) {
          return ovk::CStringUtil::stringContains(strPath, strKey);
        }));
    nAt = nAt + 1 == corpus.vecPaths.size() ? 0 : nAt + 1;
  }
}

#if defined(MORVIL_HAVE_HYPERSCAN)
// Hyperscan's literal mode, each key a literal that is reported once, the scan ended at the first.
struct CHyperscan {
  hs_database_t* pDatabase = nullptr;
  hs_scratch_t* pScratch = nullptr;

  explicit CHyperscan(const std::vector<std::string>& vecKeys) {
    std::vector<const char*> vecTexts;
    std::vector<std::size_t> vecLengths;
    std::vector<unsigned> vecFlags(vecKeys.size(), HS_FLAG_SINGLEMATCH);
    std::vector<unsigned> vecIds(vecKeys.size(), 0);
    for (const std::string& strKey : vecKeys) {
      vecTexts.push_back(strKey.data());
      vecLengths.push_back(strKey.size());
    }
    hs_compile_error_t* pError = nullptr;
    if (hs_compile_lit_multi(vecTexts.data(), vecFlags.data(), vecIds.data(), vecLengths.data(),
                             static_cast<unsigned>(vecKeys.size()), HS_MODE_BLOCK, nullptr,
                             &pDatabase, &pError) != HS_SUCCESS) {
      hs_free_compile_error(pError);
      pDatabase = nullptr;
      return;
    }
    hs_alloc_scratch(pDatabase, &pScratch);
  }
  ~CHyperscan() {
    hs_free_scratch(pScratch);
    hs_free_database(pDatabase);
  }
  CHyperscan(const CHyperscan&) = delete;
  CHyperscan& operator=(const CHyperscan&) = delete;

  std::size_t Bytes() const {
    std::size_t nDatabase = 0;
    std::size_t nScratch = 0;
    hs_database_size(pDatabase, &nDatabase);
    hs_scratch_size(pScratch, &nScratch);
    return nDatabase + nScratch;
  }

  bool AnyIn(const std::string& strText) const {
    const auto stop = [](unsigned, unsigned long long, unsigned long long, unsigned, void*) -> int {
      return 1;
    };
    return hs_scan(pDatabase, strText.data(), static_cast<unsigned>(strText.size()), 0, pScratch,
                   stop, nullptr) == HS_SCAN_TERMINATED;
  }
};

void BM_HyperscanBuild(benchmark::State& state) {
  const KeyCorpus& corpus = CorpusOf(static_cast<std::size_t>(state.range(0)));
  std::size_t nBytes = 0;
  for (auto _ : state) {
    const CHyperscan search(corpus.vecKeys);
    if (search.pDatabase == nullptr) {
      state.SkipWithError("Hyperscan did not compile the keys");
      return;
    }
    nBytes = search.Bytes();
  }
  SetCounters(state, nBytes);
}

void BM_HyperscanPath(benchmark::State& state) {
  const CHyperscan search(CorpusOf(static_cast<std::size_t>(state.range(0))).vecKeys);
  TimePaths(state, search, "Hyperscan");
}

// Hyperscan compiles 10,000 such literals in about 17 s and more than that in minutes and
// gigabytes: it is measured at 1,000 only.
BENCHMARK(BM_HyperscanBuild)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HyperscanPath)->Arg(1000);
#endif

BENCHMARK(BM_KeySearchBuild)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeySearchPath)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_EachKeyPath)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
