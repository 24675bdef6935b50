// What the watch does so that its memory stays what its matches, watches and rules need, reload
// after reload: its threads allocate from one heap, and what a reload freed is handed back.
#ifndef MORVILVULFIX_SCAN_WATCH_WATCHMEMORY_H_
#define MORVILVULFIX_SCAN_WATCH_WATCHMEMORY_H_

namespace vulfix_scan {

// Has every thread of the process allocate from the one heap (glibc's first arena). A load's
// thread and its filter's thread would otherwise each take an arena of their own, and a rule
// set allocated in one and freed from another kept pages in both: the resident set of a watch
// grew by tens of megabytes a reload of the same document, by runs, and never came down. Called
// before any thread starts; the threads' allocations are few beside the walk's system calls.
void UseOneHeap();

// Hands the heap's free pages back to the system: after a reload's walk, when the old rules, the
// old filter and the walk's buffers are freed.
void GiveBackFreeMemory();

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_WATCHMEMORY_H_
