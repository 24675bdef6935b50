// Which keys of a rule document hold which others: for each key, the first key equal to it and
// the first other key that occurs in it, byte for byte as the host's CStringUtil finds one string
// in another. What --check's duplicate and shadowed rules are made of.
#ifndef MORVILVULFIX_SCAN_RULES_KEYCONTAINMENT_H_
#define MORVILVULFIX_SCAN_RULES_KEYCONTAINMENT_H_

#include <cstdint>
#include <string_view>
#include <vector>

namespace vulfix_scan {

// What key i of a list holds, as indexes into the list.
struct KeyHolds {
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t nEqual = kNone;   // the first key equal to it: itself, or an earlier one
  std::uint32_t nInside = kNone;  // the first key that differs from it and occurs in it, or kNone
};

// What each of `vecKeys` holds, in their order. Fewer than kNone keys.
//
// An Aho-Corasick automaton over the keys, each key walked through it. Its states are the keys'
// prefixes, and most of a large document's lie in tails that one key alone has (a package's own
// folder and file name after the folders keys share): those are not kept. The trie holds the
// prefixes that two keys share, and the first byte past them; a state in a key's own tail is
// that key and a depth, its failure link and the first key ending there worked out when a walk
// first needs them and kept from then on, as deep as it went. A tail no other key's walk enters
// costs nothing but its own walk, so that a document of paths costs little more than its trie
// of shared prefixes (about 21 bytes a state), a copy of the distinct keys in byte order (read
// from then on one beside the next, not all over the heap) and 36 bytes a key, and at most about
// 34 bytes a byte of the keys whatever they are.
//
// Past putting the keys in byte order, time linear in their total length, whatever they hold:
// each state's failure link is made once, and each key's walk follows no more failure links
// than it has bytes.
std::vector<KeyHolds> KeysHeld(const std::vector<std::string_view>& vecKeys);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_KEYCONTAINMENT_H_
