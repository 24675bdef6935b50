/*
 * Takes over the process's malloc, realloc, free and global operator new and delete, and forwards
 * them to the next definitions that dlsym finds. On the way, a call may be made to fail or have
 * its block's size added to running totals, as the shared globals set by Arm() and SetCounting()
 * direct. The operators go through the malloc and free defined here, so they are failed and
 * counted alike. Requests made while the real functions are still being looked up are served from
 * a static buffer.
 */
#include "AllocatorInterposer.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <new>

// The replacements run before a sanitizer's runtime is set up, so they carry no instrumentation,
// and share their state through the compiler's atomic built-ins rather than std::atomic, whose
// member functions would be instrumented.
#define MORVIL_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined", "thread")))

namespace alloc_interposer {
namespace {

int g_nMode = static_cast<int>(FailMode::kOff);  // a FailMode
long g_nCountdown = 0;                           // allocations left before the one that fails
bool g_bReallocOnly = false;
long g_nFailed = 0;

bool g_bCounting = false;
long long g_nLive = 0;
long long g_nPeak = 0;
long long g_nAllocations = 0;

template <class T>
MORVIL_UNINSTRUMENTED T Load(const T& value) {
  return __atomic_load_n(&value, __ATOMIC_SEQ_CST);
}
template <class T>
MORVIL_UNINSTRUMENTED void Store(T& value, T newValue) {
  __atomic_store_n(&value, newValue, __ATOMIC_SEQ_CST);
}

MORVIL_UNINSTRUMENTED bool ShouldFail(bool bRealloc) {
  const auto eMode = static_cast<FailMode>(Load(g_nMode));
  // In realloc-only mode other calls leave before the countdown, so they don't use it up.
  if (eMode == FailMode::kOff || (Load(g_bReallocOnly) && !bRealloc)) {
    return false;
  }
  // The test sees the value before the subtraction: with nPass 2 the calls see 2, 1 and 0, and the
  // third fails. Under kFromThen the counter goes on below zero, so later calls fail too.
  if (__atomic_fetch_sub(&g_nCountdown, 1, __ATOMIC_SEQ_CST) > 0) {
    return false;
  }
  if (eMode == FailMode::kOnce) {
    Store(g_nMode, static_cast<int>(FailMode::kOff));
  }
  __atomic_fetch_add(&g_nFailed, 1, __ATOMIC_SEQ_CST);
  return true;
}

MORVIL_UNINSTRUMENTED void Count(long long nDelta) {
  const long long nLive = __atomic_add_fetch(&g_nLive, nDelta, __ATOMIC_RELAXED);
  long long nPeak = __atomic_load_n(&g_nPeak, __ATOMIC_RELAXED);
  // A failed exchange reloads nPeak, so the loop ends once another thread has stored a peak at
  // least as high: with nLive 100 and a new peak of 120, nothing is written.
  while (nLive > nPeak && !__atomic_compare_exchange_n(&g_nPeak, &nPeak, nLive, true,
                                                       __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  // A realloc counts as an allocation only when the block grew.
  if (nDelta > 0) {
    __atomic_fetch_add(&g_nAllocations, 1, __ATOMIC_RELAXED);
  }
}

using MallocFn = void* (*)(std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);

struct RealAllocator {
  MallocFn pfnMalloc = nullptr;
  ReallocFn pfnRealloc = nullptr;
  FreeFn pfnFree = nullptr;
};

// Resolved on the first allocation, while the process is still single-threaded; dlsym may
// allocate, and those blocks come from the bootstrap buffer.
RealAllocator g_real;
bool g_bResolving = false;
alignas(16) char g_bootstrap[1 << 14];
std::size_t g_nBootstrapUsed = 0;

MORVIL_UNINSTRUMENTED bool IsBootstrap(const void* p) {
  return p >= g_bootstrap && p < g_bootstrap + sizeof g_bootstrap;
}

MORVIL_UNINSTRUMENTED const RealAllocator& Real() {
  // The flag keeps an allocation made inside dlsym from starting the lookup again; it gets the
  // still empty g_real, which sends malloc to the bootstrap buffer.
  if (g_real.pfnFree == nullptr && !g_bResolving) {
    g_bResolving = true;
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
  // Rounding up to a multiple of 16 keeps each block aligned as the buffer is: 20 bytes take 32.
  const std::size_t nRounded = (nSize + 15) & ~std::size_t{15};
  const std::size_t nOffset = __atomic_fetch_add(&g_nBootstrapUsed, nRounded, __ATOMIC_SEQ_CST);
  // Space here is never given back, so running out ends the process.
  if (nOffset + nRounded > sizeof g_bootstrap) {
    std::abort();
  }
  return g_bootstrap + nOffset;
}

MORVIL_UNINSTRUMENTED long long UsableSize(void* p) {
  return static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

void Arm(FailMode eMode, long nPass, bool bReallocOnly) {
  Store(g_nFailed, 0L);
  Store(g_nCountdown, nPass);
  Store(g_bReallocOnly, bReallocOnly);
  // The mode is stored last, so that when arming from kOff, a thread that sees the new mode also
  // finds the countdown and filter set.
  Store(g_nMode, static_cast<int>(eMode));
}

long Disarm() {
  Store(g_nMode, static_cast<int>(FailMode::kOff));
  return Load(g_nFailed);
}

void SetCounting(bool bOn) {
  Store(g_bCounting, bOn);
}

Usage CurrentUsage() {
  Usage usage;
  usage.nLiveBytes = Load(g_nLive);
  usage.nPeakBytes = Load(g_nPeak);
  usage.nAllocations = Load(g_nAllocations);
  return usage;
}

void ResetPeak() {
  Store(g_nPeak, Load(g_nLive));
}

}  // namespace alloc_interposer

using alloc_interposer::Real;

extern "C" MORVIL_UNINSTRUMENTED void* malloc(std::size_t nSize) {
  const alloc_interposer::RealAllocator& real = Real();
  if (real.pfnMalloc == nullptr) {
    return alloc_interposer::BootstrapMalloc(nSize);
  }
  if (alloc_interposer::ShouldFail(false)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = real.pfnMalloc(nSize);
  if (p != nullptr && alloc_interposer::Load(alloc_interposer::g_bCounting)) {
    alloc_interposer::Count(alloc_interposer::UsableSize(p));
  }
  return p;
}

extern "C" MORVIL_UNINSTRUMENTED void* realloc(void* pOld, std::size_t nSize) {
  if (alloc_interposer::IsBootstrap(pOld)) {
    std::abort();  // bootstrap blocks are never resized
  }
  const alloc_interposer::RealAllocator& real = Real();
  // Size 0 is passed on without being failed or counted down.
  if (nSize != 0 && alloc_interposer::ShouldFail(true)) {
    errno = ENOMEM;
    return nullptr;
  }
  const bool bCounting = alloc_interposer::Load(alloc_interposer::g_bCounting);
  // The old size has to be read first, since the real realloc may release pOld.
  const long long nOld = bCounting && pOld != nullptr ? alloc_interposer::UsableSize(pOld) : 0;
  void* p = real.pfnRealloc(pOld, nSize);
  // A failed resize leaves the old block in place, so the totals stay as they are. Growing from 64
  // to 96 usable bytes adds 32.
  if (bCounting && (p != nullptr || nSize == 0)) {
    alloc_interposer::Count((p != nullptr ? alloc_interposer::UsableSize(p) : 0) - nOld);
  }
  return p;
}

extern "C" MORVIL_UNINSTRUMENTED void free(void* p) {
  const alloc_interposer::RealAllocator& real = Real();
  // Bootstrap blocks don't belong to the real allocator and must not reach it.
  if (p == nullptr || alloc_interposer::IsBootstrap(p) || real.pfnFree == nullptr) {
    return;
  }
  if (alloc_interposer::Load(alloc_interposer::g_bCounting)) {
    alloc_interposer::Count(-alloc_interposer::UsableSize(p));
  }
  real.pfnFree(p);
}

void* operator new(std::size_t nSize) {
  // Asking for at least one byte keeps a null result meaning failure, even for size 0.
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
