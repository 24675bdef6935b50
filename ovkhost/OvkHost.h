// This project's host-side implementation of the four ovk facilities the plug-in imports.
//
// Link it into the host executable whole and export it (CMake: morvil_provide_ovk(target), which
// links the archive whole and sets ENABLE_EXPORTS), so that the dynamic linker resolves the
// plug-in's undefined ovk symbols from the executable when the plug-in is loaded. It is never
// linked into the plug-in itself.
//
// The choices it makes where the plug-in leaves them open:
//  - CMutexUtil is a fair, non-recursive mutex (a ticket lock): threads get it in the order they
//    asked, a waiter spins for a few tens of microseconds and then sleeps until a release wakes
//    it. The plug-in holds it for about a microsecond, so under contention this keeps every
//    wait short (the tail of IsRuleMatch stays in tens of microseconds with 8 busy threads).
//    The price is paid when more threads contend than there are processors: the lock must then
//    wait for the next thread in line to be scheduled. Locking it twice on one thread deadlocks.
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
