// The rule document read for a run, said to be unreadable where it is.
#ifndef MORVILVULFIX_SCAN_RULESREAD_H_
#define MORVILVULFIX_SCAN_RULESREAD_H_

#include <atomic>
#include <string>

#include "Status.h"

namespace vulfix_scan {

// ReadRules(), and on failure a message that names the document and says why.
Status ReadRulesOrSay(const std::string& strPath, std::string& strText,
                      const std::atomic<bool>* pGiveUp = nullptr, bool* pTooLarge = nullptr,
                      std::string* pDigest = nullptr);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULESREAD_H_
