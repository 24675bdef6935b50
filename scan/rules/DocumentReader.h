// Reading a rule document as vulfix-scan does: no more of it than the parser can judge, and
// never waiting forever on a document that has nothing to read.
#ifndef MORVILVULFIX_SCAN_RULES_DOCUMENTREADER_H_
#define MORVILVULFIX_SCAN_RULES_DOCUMENTREADER_H_

#include <atomic>
#include <string>

#include "cli/Options.h"

namespace vulfix_scan {

// Reads the document from `nFd`, but no more of it than the parser can judge: up to and
// including its first NUL, since the parser sees nothing past it, and never more than
// kMaxRuleDocumentBytes + 1 bytes, past which the verdict no longer depends on the rest. A text
// that long, without a NUL, is too large for the parser: `bTooLarge` is set and nothing is kept
// (a regular file that large is looked through for a NUL without being held). Without
// `pGiveUp` a read waits as long as it takes; with it (a descriptor opened non-blocking), for
// 5 seconds with nothing to read at most, and not once `*pGiveUp` is set. Returns false with
// errno set.
bool ReadAll(int nFd, std::string& strText, const std::atomic<bool>* pGiveUp, bool& bTooLarge);

// The document's name in messages: its path, or "(standard input)".
std::string RulesLabel(const Options& options);

// Reads the rule document; on failure says why and returns false. `pGiveUp`: see ReadAll(). A
// document too large for the parser, which is not kept, is a failure said as its rejection,
// unless `pTooLarge` is given: then it is set, and the text is left empty. `pWhy`, when given,
// receives the reason of a failure as said, without the document's name.
bool ReadRules(const Options& options, std::string& strText,
               const std::atomic<bool>* pGiveUp = nullptr, bool* pTooLarge = nullptr,
               std::string* pWhy = nullptr);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_DOCUMENTREADER_H_
