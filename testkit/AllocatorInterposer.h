// Allocation instrumentation for test and benchmark hosts.
//
// Linking AllocatorInterposer.cpp into an executable replaces malloc, realloc, free and the
// global operator new and delete for the whole process (the plug-in included, once the
// executable exports its symbols). The real allocator, the C library's or a sanitizer's, is
// reached through dlsym(RTLD_NEXT), so LeakSanitizer still sees every block.
#ifndef MORVILVULFIX_TESTKIT_ALLOCATORINTERPOSER_H_
#define MORVILVULFIX_TESTKIT_ALLOCATORINTERPOSER_H_

#include <cstddef>

namespace alloc_interposer {

enum class FailMode : int {
  kOff,
  kOnce,      // only the chosen allocation fails
  kFromThen,  // the chosen allocation and every one after it fail, until disarmed
};

// Makes the allocation after the next `nPass` ones fail; with `bReallocOnly`, only realloc
// calls count and fail. Starts a new count of failures.
void Arm(FailMode eMode, long nPass, bool bReallocOnly = false);

// Stops failing allocations; returns how many failed since Arm().
long Disarm();

// Heap bytes in use (as malloc_usable_size counts them), while counting is on.
struct Usage {
  long long nLiveBytes = 0;
  long long nPeakBytes = 0;  // the most nLiveBytes reached since ResetPeak()
  long long nAllocations = 0;
};

// Turns counting on or off; blocks freed while it is off are not subtracted, so measure only
// what is allocated and freed while it is on.
void SetCounting(bool bOn);
Usage CurrentUsage();
// Sets the peak to the bytes in use now.
void ResetPeak();

}  // namespace alloc_interposer

#endif  // MORVILVULFIX_TESTKIT_ALLOCATORINTERPOSER_H_
