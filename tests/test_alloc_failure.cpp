// Running out of memory inside the plug-in: this executable replaces malloc, realloc, free and
// the global operator new and delete for the whole process, so that a chosen allocation fails
// wherever it happens, the parser included. The real allocator (the C library's, or a
// sanitizer's) is reached through dlsym(RTLD_NEXT), so the test runs under AddressSanitizer too
// and LeakSanitizer sees every block.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "TestSupport.h"

// The replacements run before a sanitizer's runtime is set up, so they carry no instrumentation.
#define MORVIL_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined", "thread")))

namespace {

enum class FailMode : int { kOff, kOnce, kFromThen };

// Shared with the allocator replacements, so read and written with the compiler's atomic
// built-ins rather than std::atomic, whose member functions would be instrumented.
FailMode g_eMode = FailMode::kOff;
long g_nCountdown = 0;  // allocations left before the one that fails
bool g_bReallocOnly = false;
long g_nFailed = 0;

template <class T>
MORVIL_UNINSTRUMENTED T Read(const T& value) {
  return __atomic_load_n(&value, __ATOMIC_SEQ_CST);
}
template <class T>
MORVIL_UNINSTRUMENTED void Write(T& value, T newValue) {
  __atomic_store_n(&value, newValue, __ATOMIC_SEQ_CST);
}

MORVIL_UNINSTRUMENTED bool ShouldFail(bool bRealloc) {
  const FailMode eMode = Read(g_eMode);
  if (eMode == FailMode::kOff || (Read(g_bReallocOnly) && !bRealloc)) {
    return false;
  }
  if (__atomic_fetch_sub(&g_nCountdown, 1, __ATOMIC_SEQ_CST) > 0) {
    return false;
  }
  if (eMode == FailMode::kOnce) {
    Write(g_eMode, FailMode::kOff);
  }
  __atomic_fetch_add(&g_nFailed, 1, __ATOMIC_SEQ_CST);
  return true;
}

using MallocFn = void* (*)(std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);

// Serves the few allocations made while the real allocator is being looked up.
alignas(16) char g_bootstrap[1 << 14];
std::size_t g_nBootstrapUsed = 0;

MORVIL_UNINSTRUMENTED bool IsBootstrap(const void* p) {
  return p >= g_bootstrap && p < g_bootstrap + sizeof g_bootstrap;
}

struct RealAllocator {
  MallocFn pfnMalloc = nullptr;
  ReallocFn pfnRealloc = nullptr;
  FreeFn pfnFree = nullptr;
};

// Resolved on the first allocation, while the process is still single-threaded.
bool g_bResolving = false;
RealAllocator g_real;

MORVIL_UNINSTRUMENTED const RealAllocator& Real() {
  if (g_real.pfnFree == nullptr && !g_bResolving) {
    g_bResolving = true;  // dlsym may allocate: those blocks come from the bootstrap buffer
    RealAllocator real;
    real.pfnMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    real.pfnRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    real.pfnFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    g_real = real;
    g_bResolving = false;
  }
  return g_real;
}

MORVIL_UNINSTRUMENTED void* BootstrapMalloc(std::size_t nSize) {
  const std::size_t nRounded = (nSize + 15) & ~std::size_t{15};
  const std::size_t nOffset = __atomic_fetch_add(&g_nBootstrapUsed, nRounded, __ATOMIC_SEQ_CST);
  if (nOffset + nRounded > sizeof g_bootstrap) {
    std::abort();
  }
  return g_bootstrap + nOffset;
}

}  // namespace

extern "C" MORVIL_UNINSTRUMENTED void* malloc(std::size_t nSize) {
  const RealAllocator& real = Real();
  if (real.pfnMalloc == nullptr) {
    return BootstrapMalloc(nSize);
  }
  if (ShouldFail(false)) {
    errno = ENOMEM;
    return nullptr;
  }
  return real.pfnMalloc(nSize);
}

extern "C" MORVIL_UNINSTRUMENTED void* realloc(void* pOld, std::size_t nSize) {
  if (IsBootstrap(pOld)) {
    std::abort();  // never happens: bootstrap blocks are not resized
  }
  const RealAllocator& real = Real();
  if (nSize != 0 && ShouldFail(true)) {
    errno = ENOMEM;
    return nullptr;
  }
  return real.pfnRealloc(pOld, nSize);
}

extern "C" MORVIL_UNINSTRUMENTED void free(void* p) {
  const RealAllocator& real = Real();
  if (p != nullptr && !IsBootstrap(p) && real.pfnFree != nullptr) {
    real.pfnFree(p);
  }
}

void* operator new(std::size_t nSize) {
  void* p = malloc(nSize != 0 ? nSize : 1);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
void* operator new[](std::size_t nSize) {
  return operator new(nSize);
}
void* operator new(std::size_t nSize, const std::nothrow_t&) noexcept {
  return malloc(nSize != 0 ? nSize : 1);
}
void* operator new[](std::size_t nSize, const std::nothrow_t&) noexcept {
  return malloc(nSize != 0 ? nSize : 1);
}
void operator delete(void* p) noexcept {
  free(p);
}
void operator delete[](void* p) noexcept {
  free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  free(p);
}

namespace {

using vulfix_test::PluginTest;

// Makes the allocation after the next `nPass` ones fail (once, or from then on) until disarmed.
void Arm(FailMode eMode, long nPass, bool bReallocOnly = false) {
  Write(g_nFailed, 0L);
  Write(g_nCountdown, nPass);
  Write(g_bReallocOnly, bReallocOnly);
  Write(g_eMode, eMode);
}

long Disarm() {
  Write(g_eMode, FailMode::kOff);
  return Read(g_nFailed);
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
