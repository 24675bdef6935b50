// Running out of memory inside the plug-in: this executable replaces malloc and realloc for the
// whole process, so that a chosen allocation fails wherever it happens, the parser included.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "TestSupport.h"

extern "C" void* __libc_malloc(std::size_t nSize);
extern "C" void* __libc_realloc(void* pOld, std::size_t nSize);

namespace {

enum class FailMode { kOff, kOnce, kFromThen };

std::atomic<FailMode> g_eMode{FailMode::kOff};
std::atomic<long> g_nCountdown{0};  // allocations left before the one that fails
std::atomic<bool> g_bReallocOnly{false};
std::atomic<long> g_nFailed{0};

bool ShouldFail(bool bRealloc) {
  const FailMode eMode = g_eMode.load(std::memory_order_relaxed);
  if (eMode == FailMode::kOff || (g_bReallocOnly.load(std::memory_order_relaxed) && !bRealloc)) {
    return false;
  }
  if (g_nCountdown.fetch_sub(1, std::memory_order_relaxed) > 0) {
    return false;
  }
  if (eMode == FailMode::kOnce) {
    g_eMode.store(FailMode::kOff, std::memory_order_relaxed);
  }
  ++g_nFailed;
  return true;
}

}  // namespace

extern "C" void* malloc(std::size_t nSize) {
  if (ShouldFail(false)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(nSize);
}

extern "C" void* realloc(void* pOld, std::size_t nSize) {
  if (nSize != 0 && ShouldFail(true)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(pOld, nSize);
}

namespace {

using vulfix_test::PluginTest;

// Makes the allocation after the next `nPass` ones fail (once, or from then on) until disarmed.
void Arm(FailMode eMode, long nPass, bool bReallocOnly = false) {
  g_nFailed = 0;
  g_nCountdown = nPass;
  g_bReallocOnly = bReallocOnly;
  g_eMode = eMode;
}

long Disarm() {
  g_eMode = FailMode::kOff;
  return g_nFailed.load();
}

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

}  // namespace
