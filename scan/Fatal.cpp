#include "Fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <atomic>

namespace vulfix_scan {
namespace {

std::atomic<int> g_nFatal{0};

}  // namespace

void NoteFatal(int nError) {
  int nNone = 0;
  g_nFatal.compare_exchange_strong(nNone, nError != 0 ? nError : ENOMEM);
}

int FatalError() {
  return g_nFatal.load(std::memory_order_relaxed);
}

const char* FatalText(int nError) {
  if (nError == ENOMEM) {
    return "out of memory";
  }
  // Only a thread's start fails otherwise; said without allocating, as memory may be short.
  static char s_szText[128];
  std::snprintf(s_szText, sizeof s_szText, "cannot start a thread: %s", std::strerror(nError));
  return s_szText;
}

}  // namespace vulfix_scan
