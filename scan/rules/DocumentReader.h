// Reading a rule document as vulfix-scan does: no more of it than the parser can judge, and
// never waiting forever on a document that has nothing to read.
#ifndef MORVILVULFIX_SCAN_RULES_DOCUMENTREADER_H_
#define MORVILVULFIX_SCAN_RULES_DOCUMENTREADER_H_

#include <atomic>
#include <string>

#include "Status.h"
#include "rules/Digest.h"

namespace vulfix_scan {

// Reads the document from `nFd`, but no more of it than the parser can judge: up to and
// including its first NUL, since the parser sees nothing past it, and never more than
// kMaxRuleDocumentBytes + 1 bytes, past which the verdict no longer depends on the rest. A text
// that long, without a NUL, is too large for the parser: `bTooLarge` is set and nothing is kept
// (a regular file that large is looked through for a NUL without being held). With `pWhole`,
// every byte read is handed to it, and what follows a NUL is read to the end for it alone (kept
// nowhere; a stream that goes on longer than a document may be is too large), so that it digests
// the whole document, as `sha256sum` reads it. On a descriptor that does not block, a read that
// has nothing to read waits 5 seconds at most, and not once `pGiveUp` (when given) is set: then a
// failure with ETIMEDOUT, as a failed read is one with its errno.
Status ReadAll(int nFd, std::string& strText, const std::atomic<bool>* pGiveUp, bool& bTooLarge,
               CSha256* pWhole = nullptr);

// The name in messages of the rule document at `strPath` ("-": standard input): its path, or
// "(standard input)".
std::string RulesLabel(const std::string& strPath);

// Reads the rule document at `strPath` ("-": standard input). A failure says why, without the
// document's name. A directory, a device or a socket is refused at once; a FIFO is waited for 5
// seconds at most for a writer, and its writer as long after each piece it sends. `pGiveUp`: see
// ReadAll(). A document too large for the parser, which is not kept, is a failure with the
// rejection's reason, unless `pTooLarge` is given: then it is set, and the text is left empty.
// With `pDigest`, it is set to the SHA-256 (hex) of the whole document, what follows a NUL
// included, as `sha256sum` gives it.
Status ReadRules(const std::string& strPath, std::string& strText,
                 const std::atomic<bool>* pGiveUp = nullptr, bool* pTooLarge = nullptr,
                 std::string* pDigest = nullptr);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_DOCUMENTREADER_H_
