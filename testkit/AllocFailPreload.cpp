// Loaded with LD_PRELOAD into a program of its own (vulfix-scan), replaces its allocator with the
// interposer and fails allocations as MORVIL_FAIL_ALLOCATION says:
//   N    the allocation after the first N fails, once
//   N+   that one and every one after it fail, as when memory is gone for good
// Unset or malformed: nothing fails.
#include <cstdlib>

#include "AllocatorInterposer.h"

namespace {

__attribute__((constructor)) void ArmFromEnvironment() {
  const char* pszSpec = std::getenv("MORVIL_FAIL_ALLOCATION");
  if (pszSpec == nullptr || *pszSpec < '0' || *pszSpec > '9') {
    return;
  }
  char* pszEnd = nullptr;
  const long nPass = std::strtol(pszSpec, &pszEnd, 10);
  const bool bFromThen = *pszEnd == '+';
  alloc_interposer::Arm(
      bFromThen ? alloc_interposer::FailMode::kFromThen : alloc_interposer::FailMode::kOnce, nPass);
}

}  // namespace
