/*
 * Limits and trims glibc's heap; without glibc both functions do nothing.
 */
#include "watch/WatchMemory.h"

#include <malloc.h>

namespace vulfix_scan {

void UseOneHeap() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 1);
#endif
}

void GiveBackFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace vulfix_scan
