// The SHA-256 digests by which --watch names the rule document in force, so that an operator can
// tell it from `sha256sum`'s, and the records of the matches it holds.
#ifndef MORVILVULFIX_SCAN_RULES_DIGEST_H_
#define MORVILVULFIX_SCAN_RULES_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vulfix_scan {

// A SHA-256 digest made of pieces handed one after the other: with the processor's SHA
// instructions where it has them (about seven times as fast), else in portable code.
class CSha256 {
 public:
  enum class Way { kFastest, kPortable };
  explicit CSha256(Way eWay = Way::kFastest);

  void Update(std::string_view data);
  // The digest of everything handed so far, in lower-case hex (64 digits); starts afresh.
  std::string Hex();

 private:
  void Compress(const unsigned char* pBlocks, std::size_t nBlocks);

  std::uint32_t m_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char m_pending[64] = {};  // the bytes of a block not yet whole
  std::size_t m_nPending = 0;
  std::uint64_t m_nBytes = 0;
  bool m_bInstructions = false;  // the SHA instructions, not the portable code
};

// The SHA-256 digest of `data` in lower-case hex, 64 digits.
std::string Sha256Hex(std::string_view data);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_DIGEST_H_
