// The SHA-256 digest by which --watch names the rule document in force, so that an operator can
// tell it from `sha256sum`'s.
#ifndef MORVILVULFIX_SCAN_RULES_DIGEST_H_
#define MORVILVULFIX_SCAN_RULES_DIGEST_H_

#include <string>
#include <string_view>

namespace vulfix_scan {

// The SHA-256 digest of `data` in lower-case hex, 64 digits.
std::string Sha256Hex(std::string_view data);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_DIGEST_H_
