// Loads, matches and frees from several threads at once: every answer comes from one whole
// document.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using vulfix_test::PluginTest;

// Two documents built so that a store mixing one's file-name set with the other's list would
// give answers neither document gives. Padding rules make each load take a while.
std::string Document(const std::string& strTag, bool bFirst) {
  std::string strText = "{";
  for (int i = 0; i < 3000; ++i) {
    strText += "\"/pad/" + strTag + std::to_string(i) + "/p" + std::to_string(i) + "\":\"" +
               strTag + "-pad\",";
  }
  strText += bFirst ? R"("/x/alpha.txt":"A-alpha","/y/":"A-dir"})"
                    : R"("/y/":"B-dir","/x/beta.txt":"B-beta"})";
  return strText;
}

struct Probe {
  std::string strPath;
  std::string strFromA;  // the answer under document A, "" for no match
  std::string strFromB;
};

using ConcurrencyTest = PluginTest;

TEST_F(ConcurrencyTest, AnswersComeFromOneWholeDocument) {
  const std::string strA = Document("A", true);
  const std::string strB = Document("B", false);
  const std::vector<Probe> vecProbes = {
      {"/x/alpha.txt", "A-alpha", ""},
      {"/y/alpha.txt", "A-dir", ""},  // set of A with list of B would say B-dir
      {"/x/beta.txt", "", "B-beta"},
      {"/y/beta.txt", "", "B-dir"},  // set of B with list of A would say A-dir
      {"/y/", "A-dir", "B-dir"},
  };
  IVulFixInterface* pWorker = m_pWorker;
  ASSERT_EQ(pWorker->LoadScanRule(strA), 1);

  std::atomic<bool> bStop{false};
  std::atomic<long> nMatches{0};
  std::atomic<long> nBad{0};
  std::vector<std::thread> vecThreads;
  for (int nLoader = 0; nLoader < 2; ++nLoader) {
    vecThreads.emplace_back([&, nLoader] {
      for (int i = 0; i < 60; ++i) {
        if (pWorker->LoadScanRule((i + nLoader) % 2 == 0 ? strA : strB) != 1) {
          ++nBad;
        }
        if (i % 10 == 9) {
          pWorker->FreeScanRule();
        }
      }
    });
  }
  for (int nMatcher = 0; nMatcher < 4; ++nMatcher) {
    vecThreads.emplace_back([&] {
      while (!bStop.load()) {
        for (const Probe& probe : vecProbes) {
          std::string strRule;
          if (pWorker->IsRuleMatch(probe.strPath, strRule) == 1) {
            ++nMatches;
            if (strRule != probe.strFromA && strRule != probe.strFromB) {
              ++nBad;
            }
            if (strRule.empty()) {
              ++nBad;
            }
          }
        }
      }
    });
  }
  vecThreads[0].join();
  vecThreads[1].join();
  bStop = true;
  for (std::size_t i = 2; i < vecThreads.size(); ++i) {
    vecThreads[i].join();
  }
  EXPECT_EQ(nBad.load(), 0);
  EXPECT_GT(nMatches.load(), 0);
}

}  // namespace
