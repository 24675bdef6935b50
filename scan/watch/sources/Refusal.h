// Why the kernel refused a call with EPERM, in words that point at the cause: the capability
// the call needs when the process lacks it; else what confines the process despite it (a system
// call filter, as a unit's SystemCallFilter= installs, or a security module's profile).
#ifndef MORVILVULFIX_SCAN_WATCH_SOURCES_REFUSAL_H_
#define MORVILVULFIX_SCAN_WATCH_SOURCES_REFUSAL_H_

#include <string>

namespace vulfix_scan {

// What confines this process, as /proc/self tells it.
struct Confinement {
  bool bCapability = false;  // the capability asked about is in the effective set
  int nSeccomp = 0;          // "Seccomp:" of /proc/self/status: 0 none, 1 strict, 2 a filter
  std::string strLsm;        // /proc/self/attr/current, "" or "unconfined" when none
};

// Reads it for the capability numbered `nCapability` (CAP_SYS_ADMIN, ...).
Confinement ConfinementOf(int nCapability);

// " (it needs CAP_SYS_ADMIN)", or with the capability held, what else refused `pszCall`:
// " although this process holds CAP_SYS_ADMIN: a system call filter (seccomp) refuses
// fanotify_init; allow it (SystemCallFilter=fanotify_init)", a security module's profile, or
// either when neither shows. A pure function of its arguments.
std::string RefusalHint(const char* pszCapability, const char* pszCall,
                        const Confinement& confinement);

// With `nError` EPERM, RefusalHint() for this process and the capability numbered `nCapability`
// named `pszCapability`; else "".
std::string EpermHint(int nError, int nCapability, const char* pszCapability, const char* pszCall);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SOURCES_REFUSAL_H_
