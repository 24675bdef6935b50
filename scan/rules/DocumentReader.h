// Reading a rule document as vulfix-scan does: no more of it than the parser can judge, and
// never waiting forever on a document that has nothing to read.
#ifndef MORVILVULFIX_SCAN_RULES_DOCUMENTREADER_H_
#define MORVILVULFIX_SCAN_RULES_DOCUMENTREADER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "Status.h"
#include "rules/Digest.h"

namespace vulfix_scan {

// How long a document that is written as it is read (a FIFO, a pipe) is waited for.
struct ReadLimits {
  using Clock = std::chrono::steady_clock;

  // A FIFO's writer to come, and each piece after the one before: waited for so long at most.
  Clock::duration piece = std::chrono::seconds(5);
  // The whole document, from the start of the wait for it: however it trickles in (a byte
  // every 4 s meets every piece's bound), it is read in so long or not at all.
  Clock::duration whole = std::chrono::seconds(60);
  // The clock both are told by; a test hands one it moves.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Reads the document from `nFd`, but no more of it than the parser can judge: up to and
// including its first NUL, since the parser sees nothing past it, and never more than
// kMaxRuleDocumentBytes + 1 bytes, past which the verdict no longer depends on the rest. A text
// that long, without a NUL, is too large for the parser: `bTooLarge` is set and nothing is kept
// (a regular file that large is looked through for a NUL without being held). With `pWhole`,
// every byte read is handed to it, and what follows a NUL is read to the end for it alone (kept
// nowhere; a stream that goes on longer than a document may be is too large), so that it digests
// the whole document, as `sha256sum` reads it. On any but a regular file or a terminal (a FIFO, a
// pipe, whether or not it blocks), a read that has nothing to read waits `limits.piece` at most,
// and not once `pGiveUp` (when given) is set, and the whole is read within `limits.whole` of the
// call. Past either, a failure with ETIMEDOUT, as a failed read is one with its errno.
Status ReadAll(int nFd, std::string& strText, const std::atomic<bool>* pGiveUp, bool& bTooLarge,
               CSha256* pWhole = nullptr, const ReadLimits& limits = ReadLimits());

// The name in messages of the rule document at `strPath` ("-": standard input): its path, or
// "(standard input)".
std::string RulesLabel(const std::string& strPath);

// Reads the rule document at `strPath` ("-": standard input). A failure says why, without the
// document's name. A directory, a device or a socket is refused at once; a FIFO is waited for a
// writer `limits.piece` at most (5 s), its writer as long after each piece it sends, and the
// whole `limits.whole` (60 s) from the start of the wait. `pGiveUp`: see ReadAll(). A document too
// large for the parser, which is not kept, is a failure with the rejection's reason, unless
// `pTooLarge` is given: then it is set, and the text is left empty. With `pDigest`, it is set to
// the SHA-256 (hex) of the whole document, what follows a NUL included, as `sha256sum` gives it.
Status ReadRules(const std::string& strPath, std::string& strText,
                 const std::atomic<bool>* pGiveUp = nullptr, bool* pTooLarge = nullptr,
                 std::string* pDigest = nullptr, const ReadLimits& limits = ReadLimits());

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_DOCUMENTREADER_H_
