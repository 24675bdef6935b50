/*
 * Hands the read to ReadRules() and, when it fails, reports the reason under the document's label,
 * still returning the status for the caller to act on.
 */
#include "RulesRead.h"

#include "report/Messages.h"
#include "rules/DocumentReader.h"

namespace vulfix_scan {

Status ReadRulesOrSay(const std::string& strPath, std::string& strText,
                      const std::atomic<bool>* pGiveUp, bool* pTooLarge, std::string* pDigest) {
  Status read = ReadRules(strPath, strText, pGiveUp, pTooLarge, pDigest);
  if (!read.Ok()) {
    Complain(RulesLabel(strPath) + ": " + read.Why());
  }
  return read;
}

}  // namespace vulfix_scan
