// Whether any key of a rule document occurs in a path: the host's own test, made before the
// plug-in is asked. The plug-in answers "no rule" for a path in which no key occurs (it looks for
// the first key, in document order, that the host's CStringUtil finds in the path), so a path this
// refuses need not be asked about. It never says which rule wins: only whether one may.
#ifndef MORVILVULFIX_SCAN_RULES_KEYSEARCH_H_
#define MORVILVULFIX_SCAN_RULES_KEYSEARCH_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vulfix_scan {

// An Aho-Corasick automaton over a set of keys (byte strings, compared byte for byte, as the
// host's CStringUtil::stringContains compares them) that answers only whether one occurs, and so
// stops at the first it finds.
//
// Built in time and memory linear in the keys' total length: a trie of the keys in breadth-first
// order, the edges out of each state contiguous and sorted by byte, so that a state's children
// are the states numbered from its first child to the next state's first child; a failure link
// per state. A key that begins with another key adds nothing (every text that holds it holds the
// shorter one) and is left out. About 10 bytes a state, at most one state per byte of the keys.
//
// The states nearest the root (the root always among them), where a search spends most of its
// time, also have a row of a
// table that gives the next state for every byte class at once, the failure links already
// followed: one load a byte. The bytes no key holds are one class, which leads back to the root.
// The table holds at most kMostDenseEntries entries (4 MiB).
//
// A search reads each byte of the text once and follows at most as many failure links in all as
// it read bytes: linear in the text's length whatever the keys, never backtracking.
//
// Immutable once built: any thread may search it.
class CKeySearch {
 public:
  // A key as a run of the bytes of one text.
  struct Span {
    std::uint32_t nOffset;
    std::uint32_t nLength;
  };

  // The search for the keys `vecKeys` marks out in `text`, which need only live while the search
  // is made: the build copies what it reads of them, in byte order, and lets the copy go once the
  // trie is made. The empty string as a key occurs in every text. Once `*pGiveUp` is set, the
  // build stops where it stands and the search finds a key in every text (GaveUp()).
  // `beforeTrie`, when given, is called once the keys are put in order (which holds 16 bytes a
  // key) and before they are copied and the trie's levels made (which hold about 60 at their
  // height): a caller may wait there for memory to be free.
  CKeySearch(std::string_view text, const std::vector<Span>& vecKeys,
             const std::atomic<bool>* pGiveUp = nullptr,
             const std::function<void()>& beforeTrie = {});
  // The same for keys anywhere, which are laid end to end first.
  explicit CKeySearch(const std::vector<std::string_view>& vecKeys,
                      const std::atomic<bool>* pGiveUp = nullptr);

  bool GaveUp() const { return m_bGaveUp; }

  // Whether some key occurs in `text`.
  bool AnyIn(std::string_view text) const;

  std::size_t States() const { return m_vecLabel.size(); }
  // The memory the automaton holds.
  std::size_t Bytes() const;

 private:
  static constexpr std::uint32_t kRoot = 0;
  static constexpr std::uint32_t kAcceptBit = 0x80000000u;  // in m_vecFail: a key ends here

  static constexpr std::size_t kMostDenseEntries = std::size_t{1} << 20;

  // The child of `nState` by the byte `c`, or kRoot when it has none. For the states without a
  // row in m_vecDense: the root always has one.
  std::uint32_t Child(std::uint32_t nState, unsigned char c) const;
  // The state after `nState` reads `c`, with kAcceptBit when a key ends there.
  std::uint32_t Next(std::uint32_t nState, unsigned char c) const;
  void Build(std::string_view text, const std::vector<Span>& vecKeys,
             const std::atomic<bool>* pGiveUp, const std::function<void()>& beforeTrie);

  // Stops the build when `*pGiveUp` is set: true then, and the search finds everything.
  bool GiveUp(const std::atomic<bool>* pGiveUp);

  bool m_bEverything = false;  // the empty key was given, or the build gave up
  bool m_bGaveUp = false;
  std::uint16_t m_classOf[256] = {};  // 0: a byte no key holds
  std::uint32_t m_nClasses = 1;
  std::uint32_t m_nDenseStates = 0;       // states below this one have a row in m_vecDense
  std::vector<std::uint32_t> m_vecDense;  // [state * m_nClasses + class]: next state, kAcceptBit
  std::vector<unsigned char> m_vecLabel;  // the byte of the edge into each state
  std::vector<std::uint32_t> m_vecFirst;  // each state's first child; one more at the end
  std::vector<std::uint32_t> m_vecFail;   // failure link, with kAcceptBit
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_KEYSEARCH_H_
