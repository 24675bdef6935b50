// Reading a rule document as vulfix-scan does: no more of it than the parser can judge, and
// never waiting forever on a document that has nothing to read.
#ifndef MORVILVULFIX_SCAN_RULES_DOCUMENTREADER_H_
#define MORVILVULFIX_SCAN_RULES_DOCUMENTREADER_H_

#include <atomic>
#include <string>

#include "Status.h"

namespace vulfix_scan {

// Reads the document from `nFd`, but no more of it than the parser can judge: up to and
// including its first NUL, since the parser sees nothing past it, and never more than
// kMaxRuleDocumentBytes + 1 bytes, past which the verdict no longer depends on the rest. A text
// that long, without a NUL, is too large for the parser: `bTooLarge` is set and nothing is kept
// (a regular file that large is looked through for a NUL without being held). Without
// `pGiveUp` a read waits as long as it takes; with it (a descriptor opened non-blocking), for
// 5 seconds with nothing to read at most, and not once `*pGiveUp` is set: then a failure with
// ETIMEDOUT, as a failed read is one with its errno.
Status ReadAll(int nFd, std::string& strText, const std::atomic<bool>* pGiveUp, bool& bTooLarge);

// The name in messages of the rule document at `strPath` ("-": standard input): its path, or
// "(standard input)".
std::string RulesLabel(const std::string& strPath);

// Reads the rule document at `strPath` ("-": standard input). A failure says why, without the
// document's name. `pGiveUp`: see ReadAll(). A document too large for the parser, which is not
// kept, is a failure with the rejection's reason, unless `pTooLarge` is given: then it is set,
// and the text is left empty.
Status ReadRules(const std::string& strPath, std::string& strText,
                 const std::atomic<bool>* pGiveUp = nullptr, bool* pTooLarge = nullptr);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_DOCUMENTREADER_H_
