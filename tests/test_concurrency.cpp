// Loads, matches and frees from many threads at once: every answer comes from one whole
// document. Built to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using vulfix_test::PluginTest;

// Document d of kDocuments holds padding rules, which make a load take a while, then
// "/x/name<d>.txt" -> "D<d>-name" and "/y/" -> "D<d>-dir". Its file-name set knows name<d>.txt
// and the empty name, so under document d:
//   /x/name<d>.txt -> D<d>-name     /y/name<d>.txt -> D<d>-dir     /y/ -> D<d>-dir
// and every other probe misses. A store mixing one document's set with another's list would
// answer /y/name<d>.txt with a different document's "-dir" text.
constexpr std::size_t kDocuments = 4;

std::string Document(std::size_t nDocument, int nPadding) {
  const std::string strTag = "D" + std::to_string(nDocument);
  std::string strText = "{";
  for (int i = 0; i < nPadding; ++i) {
    strText += "\"/pad/" + strTag + "/" + std::to_string(i) + "/p" + std::to_string(i) + "\":\"" +
               strTag + "-pad\",";
  }
  strText += "\"/x/name" + std::to_string(nDocument) + ".txt\":\"" + strTag + "-name\",";
  strText += "\"/y/\":\"" + strTag + "-dir\"}";
  return strText;
}

struct Probe {
  std::string strPath;
  std::vector<std::string> vecAnswers;  // by document; "" for no match
};

std::vector<Probe> Probes() {
  std::vector<Probe> vecProbes;
  for (std::size_t d = 0; d < kDocuments; ++d) {
    const std::string strName = "name" + std::to_string(d) + ".txt";
    Probe byName{"/x/" + strName, std::vector<std::string>(kDocuments)};
    Probe byDir{"/y/" + strName, std::vector<std::string>(kDocuments)};
    byName.vecAnswers[d] = "D" + std::to_string(d) + "-name";
    byDir.vecAnswers[d] = "D" + std::to_string(d) + "-dir";
    vecProbes.push_back(byName);
    vecProbes.push_back(byDir);
  }
  Probe root{"/y/", {}};
  for (std::size_t d = 0; d < kDocuments; ++d) {
    root.vecAnswers.push_back("D" + std::to_string(d) + "-dir");
  }
  vecProbes.push_back(root);
  return vecProbes;
}

struct MixedLoad {
  int nLoaders;
  int nMatchers;
  int nFreers;
  int nPadding;
  // The run ends once the loaders have made this many loads and the matchers this many queries.
  long nLoadsWanted;
  long nQueriesWanted;
};

struct MixedResult {
  long nLoads = 0;
  long nMatches = 0;
  long nQueries = 0;
  long nFrees = 0;
  long nBad = 0;
};

// What the threads of a run tell each other and the test's thread: a load made, a round of
// queries asked, the end.
class CProgress {
 public:
  void Tell() {
    { std::lock_guard<std::mutex> lock(m_mutex); }  // a waiter between its look and its wait
    m_changed.notify_all();
  }
  template <class Done>
  void Await(Done done) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, done);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
};

// Runs the threads of `load` against one worker until they have done what it wants: a freer
// empties the rules once after each load, between it and the next.
MixedResult RunMixedLoad(IVulFixInterface* pWorker, const MixedLoad& load) {
  std::vector<std::string> vecDocuments;
  for (std::size_t d = 0; d < kDocuments; ++d) {
    vecDocuments.push_back(Document(d, load.nPadding));
  }
  const std::vector<Probe> vecProbes = Probes();
  std::atomic<bool> bStop{false};
  std::atomic<long> nLoads{0}, nMatches{0}, nQueries{0}, nFrees{0}, nBad{0};
  CProgress progress;
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < load.nLoaders; ++t) {
    vecThreads.emplace_back([&, t] {
      for (int i = t; !bStop.load(); ++i) {
        if (pWorker->LoadScanRule(vecDocuments[static_cast<std::size_t>(i) % kDocuments]) != 1) {
          ++nBad;
        }
        ++nLoads;
        progress.Tell();
      }
    });
  }
  for (int t = 0; t < load.nFreers; ++t) {
    vecThreads.emplace_back([&] {
      for (long nSeen = 0; !bStop.load();) {
        progress.Await([&] { return nLoads.load() > nSeen || bStop.load(); });
        nSeen = nLoads.load();
        pWorker->FreeScanRule();
        ++nFrees;
      }
    });
  }
  for (int t = 0; t < load.nMatchers; ++t) {
    vecThreads.emplace_back([&] {
      while (!bStop.load()) {
        for (const Probe& probe : vecProbes) {
          std::string strRule;
          ++nQueries;
          if (pWorker->IsRuleMatch(probe.strPath, strRule) != 1) {
            continue;
          }
          ++nMatches;
          bool bKnown = false;
          for (const std::string& strAnswer : probe.vecAnswers) {
            bKnown = bKnown || (!strAnswer.empty() && strRule == strAnswer);
          }
          if (!bKnown) {
            ++nBad;
          }
        }
        progress.Tell();
      }
    });
  }
  progress.Await(
      [&] { return nLoads.load() >= load.nLoadsWanted && nQueries.load() >= load.nQueriesWanted; });
  bStop = true;
  progress.Tell();
  for (std::thread& thread : vecThreads) {
    thread.join();
  }
  return {nLoads.load(), nMatches.load(), nQueries.load(), nFrees.load(), nBad.load()};
}

using ConcurrencyTest = PluginTest;

TEST_F(ConcurrencyTest, AnswersComeFromOneWholeDocument) {
  const MixedResult result = RunMixedLoad(m_pWorker, {2, 4, 1, 3000, 40, 20000});
  EXPECT_EQ(result.nBad, 0);
  EXPECT_GT(result.nFrees, 0);
  EXPECT_GT(result.nMatches, 0);
}

// Sixteen threads, until they have made 2,000 loads and 200,000 queries (times
// MORVIL_STRESS_ROUNDS, default 1).
TEST_F(ConcurrencyTest, StressSixteenThreads) {
  const char* pszRounds = std::getenv("MORVIL_STRESS_ROUNDS");
  const long nGiven = pszRounds != nullptr ? std::strtol(pszRounds, nullptr, 10) : 1;
  const long nRounds = nGiven > 0 ? nGiven : 1;
  const MixedResult result =
      RunMixedLoad(m_pWorker, {4, 10, 2, 500, 2000 * nRounds, 200000 * nRounds});
  RecordProperty("loads", static_cast<int>(result.nLoads));
  RecordProperty("queries", static_cast<int>(result.nQueries));
  RecordProperty("matches", static_cast<int>(result.nMatches));
  RecordProperty("frees", static_cast<int>(result.nFrees));
  std::printf("16 threads: %ld loads, %ld frees, %ld queries, %ld matches\n", result.nLoads,
              result.nFrees, result.nQueries, result.nMatches);
  EXPECT_EQ(result.nBad, 0);
  EXPECT_GT(result.nMatches, 0);
}

}  // namespace
