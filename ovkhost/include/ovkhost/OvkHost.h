// This project's host-side implementation of the four ovk facilities the plug-in imports.
//
// Link it into the host executable whole and export it (CMake: morvilVulFix_provide_ovk(target),
// which links the archive whole and sets ENABLE_EXPORTS), so that the dynamic linker resolves the
// plug-in's undefined ovk symbols from the executable when the plug-in is loaded. It is never
// linked into the plug-in itself. Each object keeps its state inside the storage its ovk header
// reserves, and the build fails if a state outgrows it.
//
// The choices it makes where the plug-in leaves them open:
//  - CMutexUtil is a non-recursive futex mutex. A thread that finds it held spins for about as
//    long as it is usually held (measured), then queues and sleeps; queued threads are served
//    in the order they queued. A thread that has not queued may take a free mutex before the
//    first queued one, but only 24 times: then the first is handed the mutex. So no waiter is
//    passed by more than 24 later arrivals, and waiters that cannot have the mutex sleep rather
//    than burn processors. Locking it twice on one thread deadlocks.
//  - CMutexLockUtil locks in its constructor and unlocks in its destructor.
//  - CFileInfo::fileName() is the text after the last '/': the whole text when there is no '/',
//    and the empty string for a path that ends in '/' and for an empty path. Only '/' separates;
//    '\\' is an ordinary byte.
//  - CStringUtil::stringContains() compares bytes, case-sensitively; every string contains the
//    empty string.
#ifndef OVKHOST_OVKHOST_H_
#define OVKHOST_OVKHOST_H_

#include <ovk/FileInfo.h>
#include <ovk/MutexUtil.h>
#include <ovk/StringUtil.h>

#endif  // OVKHOST_OVKHOST_H_
