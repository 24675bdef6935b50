// Running out of memory inside the plug-in: this executable replaces the allocator for the whole
// process (see AllocatorInterposer.h), so that a chosen allocation fails wherever it happens,
// the parser included. Under AddressSanitizer, LeakSanitizer checks that nothing leaks.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <string>

#include "AllocatorInterposer.h"
#include "TestSupport.h"

namespace {

using alloc_interposer::Arm;
using alloc_interposer::Disarm;
using alloc_interposer::FailMode;
using vulfix_test::PluginTest;

std::string RuleDocument(int nRules) {
  std::string strText = "{";
  for (int i = 0; i < nRules; ++i) {
    strText += "\"/srv/application/config/section" + std::to_string(i) +
               "/settings-file.ini\":\"rule text long enough to need the heap #" +
               std::to_string(i) + "\",";
  }
  strText += "\"/z\":\"last\"}";
  return strText;
}

const char kEarlier[] = R"({"/earlier/rules/stay/in-force.cfg":"EARLIER RULE, LONGER THAN SSO"})";
const char kEarlierPath[] = "/earlier/rules/stay/in-force.cfg";

class AllocFailureTest : public PluginTest {
 protected:
  void TearDown() override {
    Disarm();
    PluginTest::TearDown();
  }

  // The earlier rules are still in force, and the lock is free (a held lock would hang here).
  void ExpectEarlierRules() { EXPECT_EQ(Match(kEarlierPath), "EARLIER RULE, LONGER THAN SSO"); }
};

TEST_F(AllocFailureTest, ParserOutOfMemoryThrowsInsteadOfWritingThroughNull) {
  Load(kEarlier);
  Arm(FailMode::kFromThen, 0, /*bReallocOnly=*/true);  // the parser's stack grows by realloc
  EXPECT_THROW(m_pWorker->LoadScanRule(RuleDocument(50)), std::bad_alloc);
  EXPECT_GT(Disarm(), 0);
  ExpectEarlierRules();
}

// Fails the n-th allocation of a load for n = 1, 2, ... until a load completes untouched.
TEST_F(AllocFailureTest, EveryAllocationOfALoadMayFail) {
  const std::string strDocument = RuleDocument(50);
  for (const FailMode eMode : {FailMode::kOnce, FailMode::kFromThen}) {
    Load(kEarlier);
    long nInjected = 0;
    for (long n = 0;; ++n) {
      Arm(eMode, n);
      int nResult = -1;
      bool bThrew = false;
      try {
        nResult = m_pWorker->LoadScanRule(strDocument);
      } catch (const std::bad_alloc&) {
        bThrew = true;
      }
      const long nFailed = Disarm();
      if (nFailed == 0) {
        EXPECT_EQ(nResult, 1);
        break;
      }
      ++nInjected;
      ASSERT_TRUE(bThrew) << "allocation " << n << " failed and the load returned " << nResult;
      ExpectEarlierRules();
    }
    EXPECT_GT(nInjected, 100) << "a 50-rule load allocates more than this";
    std::printf("load, failing %s: %ld allocation failures injected and survived\n",
                eMode == FailMode::kOnce ? "one allocation" : "every allocation from the n-th",
                nInjected);
    EXPECT_EQ(Match("/srv/application/config/section7/settings-file.ini"),
              "rule text long enough to need the heap #7");
    m_pWorker->FreeScanRule();
  }
}

TEST_F(AllocFailureTest, MatchAndFreeSurviveEveryFailedAllocation) {
  const std::string strPath = "/srv/application/config/section42/settings-file.ini";
  for (const FailMode eMode : {FailMode::kOnce, FailMode::kFromThen}) {
    Load(RuleDocument(50));
    for (long n = 0;; ++n) {
      Arm(eMode, n);
      std::string strRule = "untouched";
      int nResult = -1;
      bool bThrew = false;
      try {
        nResult = m_pWorker->IsRuleMatch(strPath, strRule);
      } catch (const std::bad_alloc&) {
        bThrew = true;
      }
      const long nFailed = Disarm();
      if (bThrew) {
        EXPECT_EQ(strRule, "untouched");
      }
      if (nFailed == 0) {
        EXPECT_EQ(nResult, 1);
        EXPECT_EQ(strRule, "rule text long enough to need the heap #42");
        break;
      }
      EXPECT_EQ(Match(strPath), "rule text long enough to need the heap #42");
    }
    Arm(eMode, 0);
    m_pWorker->FreeScanRule();  // frees outside the lock, allocates nothing
    EXPECT_EQ(Disarm(), 0);
    EXPECT_EQ(Match(strPath), "<none>");
  }
}

TEST_F(AllocFailureTest, FailedWorkerConstructionLeavesNoWorker) {
  Loader().ReleaseInterface();
  Arm(FailMode::kOnce, 0);
  EXPECT_THROW(Loader().GetInterface(), std::bad_alloc);
  EXPECT_EQ(Disarm(), 1);
  m_pWorker = Loader().GetInterface();  // builds a worker now, with a count of 1
  Load(kEarlier);
  ExpectEarlierRules();
  Loader().ReleaseInterface();
  m_pWorker = Loader().GetInterface();
  EXPECT_EQ(Match(kEarlierPath), "<none>") << "one release destroyed the worker";
}

}  // namespace
