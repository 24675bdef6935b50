/*
 * Explains an EPERM from what /proc/self says about the process. EpermHint() joins the two halves:
 * ConfinementOf() gathers the facts, and RefusalHint() only words them; for any other error
 * nothing is read. A file that cannot be opened leaves the defaults in place, so without the
 * status file the capability counts as missing.
 */
#include "watch/sources/Refusal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vulfix_scan {

Confinement ConfinementOf(int nCapability) {
  Confinement confinement;
  if (FILE* pStatus = std::fopen("/proc/self/status", "re")) {
    char szLine[256];
    while (std::fgets(szLine, sizeof szLine, pStatus) != nullptr) {
      unsigned long long nBits = 0;
      int nMode = 0;
      // The line holds a hexadecimal mask with one bit per capability: for number 21, a mask of
      // 200000 shifted right by 21 leaves 1, so it is held. The range check keeps the shift within
      // the 64 bits.
      if (std::sscanf(szLine, "CapEff: %llx", &nBits) == 1 && nCapability >= 0 &&
          nCapability < 64) {
        confinement.bCapability = ((nBits >> nCapability) & 1) != 0;
      } else if (std::sscanf(szLine, "Seccomp: %d", &nMode) == 1) {
        confinement.nSeccomp = nMode;
      }
    }
    std::fclose(pStatus);
  }
  if (FILE* pLsm = std::fopen("/proc/self/attr/current", "re")) {
    char szContext[256] = "";
    if (std::fgets(szContext, sizeof szContext, pLsm) != nullptr) {
      szContext[std::strcspn(szContext, "\n")] = '\0';
      confinement.strLsm = szContext;
    }
    std::fclose(pLsm);
  }
  return confinement;
}

std::string RefusalHint(const char* pszCapability, const char* pszCall,
                        const Confinement& confinement) {
  if (!confinement.bCapability) {
    return std::string(" (it needs ") + pszCapability + ")";
  }
  std::string strHint = std::string(" although this process holds ") + pszCapability + ": ";
  const bool bLsm = !confinement.strLsm.empty() && confinement.strLsm != "unconfined";
  // The filter is named first, and a profile is added as an alternative when there is one too,
  // because EPERM alone does not tell which of them refused.
  if (confinement.nSeccomp != 0) {
    strHint += std::string("a system call filter (seccomp) refuses ") + pszCall +
               "; allow it (SystemCallFilter=" + pszCall + ")";
    if (bLsm) {
      strHint += ", or the security module's profile " + confinement.strLsm + " does";
    }
    return strHint;
  }
  if (bLsm) {
    return strHint + "the security module's profile " + confinement.strLsm + " refuses " + pszCall;
  }
  return strHint + "a security module or a system call filter refuses " + pszCall;
}

std::string EpermHint(int nError, int nCapability, const char* pszCapability, const char* pszCall) {
  return nError == EPERM ? RefusalHint(pszCapability, pszCall, ConfinementOf(nCapability))
                         : std::string();
}

}  // namespace vulfix_scan
