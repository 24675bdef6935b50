#include "rules/KeyContainment.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace vulfix_scan {

namespace {

constexpr std::uint32_t kNone = KeyHolds::kNone;

// A state of the automaton: a node of the trie (nKey kTrie, nAt its number), or the state at
// depth nAt in the tail of distinct key nKey, past the trie.
struct State {
  static constexpr std::uint32_t kTrie = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t nKey = kTrie;
  std::uint32_t nAt = 0;

  bool InTrie() const { return nKey == kTrie; }
  bool IsRoot() const { return nKey == kTrie && nAt == 0; }
  bool operator==(const State& other) const { return nKey == other.nKey && nAt == other.nAt; }
};

constexpr State kRoot{};
constexpr State kNoState{State::kTrie, kNone};

// An entry of the sort of the keys: a key's eight bytes at the depth its run is sorted by.
struct SortEntry {
  std::uint64_t nBytes;  // big-endian, zero past the key's end
  std::uint32_t nIndex;
  std::uint32_t nTaken;  // how many of the eight the key has: fewer, and it ends there

  bool operator<(const SortEntry& other) const {
    return nBytes != other.nBytes   ? nBytes < other.nBytes
           : nTaken != other.nTaken ? nTaken < other.nTaken
                                    : nIndex < other.nIndex;
  }
};

// Sorts the run [pBegin, pEnd), whose entries stand in index order, as operator< orders them. A
// long run is sorted by counting, stably (so that index order stands among equals): by nTaken,
// then by the bytes sixteen bits at a time from the last, each pass skipped where every entry has
// the same digit (as the bytes of a folder that a run's keys all share). `vecSpare`: room the
// passes move the entries through.
void SortRun(SortEntry* pBegin, SortEntry* pEnd, std::vector<SortEntry>& vecSpare) {
  const auto nSize = static_cast<std::size_t>(pEnd - pBegin);
  if (nSize < 4096) {
    std::sort(pBegin, pEnd);
    return;
  }
  constexpr std::size_t kDigits = 65536;
  // Digit 0: nTaken; digits 1 to 4: the bytes' sixteen-bit parts, the lowest first.
  const auto digitOf = [](const SortEntry& entry, std::size_t nDigit) -> std::size_t {
    return nDigit == 0 ? entry.nTaken : (entry.nBytes >> (16 * (nDigit - 1))) & 0xFFFFu;
  };
  std::vector<std::uint32_t> vecCounts(5 * kDigits, 0);
  for (const SortEntry* p = pBegin; p != pEnd; ++p) {
    for (std::size_t nDigit = 0; nDigit < 5; ++nDigit) {
      ++vecCounts[nDigit * kDigits + digitOf(*p, nDigit)];
    }
  }
  vecSpare.resize(std::max(vecSpare.size(), nSize));
  SortEntry* pFrom = pBegin;
  SortEntry* pTo = vecSpare.data();
  for (std::size_t nDigit = 0; nDigit < 5; ++nDigit) {
    std::uint32_t* const pCounts = &vecCounts[nDigit * kDigits];
    if (pCounts[digitOf(*pFrom, nDigit)] == nSize) {
      continue;  // one digit for all: this pass would move nothing
    }
    std::uint32_t nAt = 0;
    for (std::size_t d = 0; d < kDigits; ++d) {
      const std::uint32_t nCount = pCounts[d];
      pCounts[d] = nAt;
      nAt += nCount;
    }
    for (const SortEntry* p = pFrom; p != pFrom + nSize; ++p) {
      pTo[pCounts[digitOf(*p, nDigit)]++] = *p;
    }
    std::swap(pFrom, pTo);
  }
  if (pFrom != pBegin) {
    std::copy(pFrom, pFrom + nSize, pBegin);
  }
}

// The keys of a list in byte order.
struct KeyOrder {
  std::vector<std::uint32_t> vecIndexes;  // the keys' indexes in byte order, equal keys by index
  std::vector<bool> vecSameAsBefore;      // by place in that order: equal to the key before it
};

// The order of `vecKeys`. Sorted eight bytes at a time: each round orders a run of keys whose
// earlier bytes are alike by their next eight, read once into the entry sorted, so that the sort
// moves and compares numbers that lie together rather than keys that lie all over the heap, and a
// prefix that many keys share (the folders of a document of paths) is read once for each key,
// not once for each comparison.
KeyOrder ByteOrder(const std::vector<std::string_view>& vecKeys) {
  std::vector<SortEntry> vecEntries(vecKeys.size());
  for (std::uint32_t i = 0; i < vecEntries.size(); ++i) {
    vecEntries[i].nIndex = i;
  }
  KeyOrder order;
  order.vecSameAsBefore.assign(vecKeys.size(), false);
  std::vector<SortEntry> vecSpare;
  struct Run {
    std::size_t nBegin;
    std::size_t nEnd;
    std::size_t nDepth;
  };
  std::vector<Run> vecRuns{{0, vecEntries.size(), 0}};
  while (!vecRuns.empty()) {
    const Run run = vecRuns.back();
    vecRuns.pop_back();
    // Past the first round a run's keys are read in its order, all over the heap: each key's
    // view and bytes are asked of memory a few entries ahead, so that the waits for them overlap.
    for (std::size_t n = run.nBegin; n < run.nEnd; ++n) {
      if (n + 16 < run.nEnd) {
        __builtin_prefetch(&vecKeys[vecEntries[n + 16].nIndex]);
      }
      if (n + 8 < run.nEnd) {
        __builtin_prefetch(vecKeys[vecEntries[n + 8].nIndex].data() + run.nDepth);
      }
      SortEntry& entry = vecEntries[n];
      const std::string_view key = vecKeys[entry.nIndex];
      const std::size_t nTaken = std::min<std::size_t>(8, key.size() - run.nDepth);
      std::uint64_t nBytes = 0;
      for (std::size_t b = 0; b < 8; ++b) {
        nBytes =
            (nBytes << 8) | (b < nTaken ? static_cast<unsigned char>(key[run.nDepth + b]) : 0u);
      }
      entry.nBytes = nBytes;
      entry.nTaken = static_cast<std::uint32_t>(nTaken);
    }
    SortRun(vecEntries.data() + run.nBegin, vecEntries.data() + run.nEnd, vecSpare);
    // Keys alike so far that all go on are ordered by the bytes after; those that end here are
    // equal, and in order.
    for (std::size_t n = run.nBegin; n < run.nEnd;) {
      std::size_t nLast = n + 1;
      while (nLast < run.nEnd && vecEntries[nLast].nBytes == vecEntries[n].nBytes &&
             vecEntries[nLast].nTaken == vecEntries[n].nTaken) {
        ++nLast;
      }
      if (nLast - n > 1 && vecEntries[n].nTaken == 8) {
        vecRuns.push_back({n, nLast, run.nDepth + 8});
      } else {
        for (std::size_t nSame = n + 1; nSame < nLast; ++nSame) {
          order.vecSameAsBefore[nSame] = true;
        }
      }
      n = nLast;
    }
  }
  order.vecIndexes.resize(vecEntries.size());
  for (std::size_t n = 0; n < vecEntries.size(); ++n) {
    order.vecIndexes[n] = vecEntries[n].nIndex;
  }
  return order;
}

// What is kept of a state in a tail: its failure link, and the first key (by index) that ends
// there or at a state its failure links lead to.
struct TailState {
  State fail;
  std::uint32_t nChain;
};

class CContainment {
 public:
  explicit CContainment(const std::vector<std::string_view>& vecKeys) : m_vecKeys(vecKeys) {}

  std::vector<KeyHolds> Run() {
    Distinct();
    m_vecTailOf.assign(m_vecFirst.size(), kNone);
    BuildTrie();
    LinkTrie();
    std::vector<std::uint32_t> vecInside(m_vecFirst.size(), kNone);
    for (std::uint32_t nKey = 0; nKey < m_vecFirst.size(); ++nKey) {
      vecInside[nKey] = Inside(nKey);
    }
    std::vector<KeyHolds> vecHolds(m_vecKeys.size());
    for (std::size_t i = 0; i < m_vecKeys.size(); ++i) {
      const std::uint32_t nKey = m_vecDistinctOf[i];
      vecHolds[i].nEqual = m_vecFirst[nKey];
      vecHolds[i].nInside = vecInside[nKey];
    }
    return vecHolds;
  }

 private:
  // In m_vecFail: the link leads to the tail state m_vecTailLinks[the rest].
  static constexpr std::uint32_t kTailBit = 0x80000000u;

  // The distinct keys in byte order, each with the first index that has it, and each index's
  // distinct key.
  void Distinct() {
    const KeyOrder order = ByteOrder(m_vecKeys);
    const std::vector<std::uint32_t>& vecOrder = order.vecIndexes;
    m_vecDistinctOf.assign(m_vecKeys.size(), 0);
    for (std::size_t n = 0; n < vecOrder.size(); ++n) {
      if (!order.vecSameAsBefore[n]) {
        m_vecFirst.push_back(vecOrder[n]);  // the first of its run: the least index
      }
      m_vecDistinctOf[vecOrder[n]] = static_cast<std::uint32_t>(m_vecFirst.size() - 1);
    }
    m_vecFirst.shrink_to_fit();
    // From here on the keys are read in byte order, each beside the next.
    // Read in byte order, all over the heap: asked of memory ahead, as ByteOrder() does.
    std::size_t nBytes = 0;
    for (std::size_t n = 0; n < m_vecFirst.size(); ++n) {
      if (n + 16 < m_vecFirst.size()) {
        __builtin_prefetch(&m_vecKeys[m_vecFirst[n + 16]]);
      }
      nBytes += m_vecKeys[m_vecFirst[n]].size();
    }
    m_strKeys.reserve(nBytes);
    m_vecKeyStart.reserve(m_vecFirst.size() + 1);
    for (std::size_t n = 0; n < m_vecFirst.size(); ++n) {
      if (n + 16 < m_vecFirst.size()) {
        __builtin_prefetch(&m_vecKeys[m_vecFirst[n + 16]]);
      }
      if (n + 8 < m_vecFirst.size()) {
        __builtin_prefetch(m_vecKeys[m_vecFirst[n + 8]].data());
      }
      m_vecKeyStart.push_back(m_strKeys.size());
      m_strKeys.append(m_vecKeys[m_vecFirst[n]]);
    }
    m_vecKeyStart.push_back(m_strKeys.size());
  }

  std::string_view KeyOf(std::uint32_t nKey) const {
    return std::string_view(m_strKeys).substr(m_vecKeyStart[nKey],
                                              m_vecKeyStart[nKey + 1] - m_vecKeyStart[nKey]);
  }

  // The trie of what the keys share, breadth first, one level at a time: the nodes at depth
  // d + 1 are the distinct prefixes of that length in byte order, so that each node's children
  // come together, sorted. A key is in play to the depth past which no other key shares its
  // bytes, and one byte further (the node where its own tail starts), or to its end.
  void BuildTrie() {
    const std::size_t nKeys = m_vecFirst.size();
    // The bytes each key shares with the key before it in byte order.
    std::vector<std::uint32_t> vecCommon(nKeys + 1, 0);
    for (std::size_t n = 1; n < nKeys; ++n) {
      const std::string_view before = KeyOf(static_cast<std::uint32_t>(n - 1));
      const std::string_view key = KeyOf(static_cast<std::uint32_t>(n));
      std::uint32_t nSame = 0;
      while (nSame < before.size() && nSame < key.size() && before[nSame] == key[nSame]) {
        ++nSame;
      }
      vecCommon[n] = nSame;
    }
    m_vecTrieDepth.resize(nKeys);
    std::size_t nNodes = 1;  // each key's prefixes past what it shares with the key before it
    for (std::size_t n = 0; n < nKeys; ++n) {
      const auto nLength = static_cast<std::uint32_t>(KeyOf(static_cast<std::uint32_t>(n)).size());
      m_vecTrieDepth[n] = std::min(nLength, std::max(vecCommon[n], vecCommon[n + 1]) + 1);
      nNodes += m_vecTrieDepth[n] - std::min(m_vecTrieDepth[n], vecCommon[n]);
    }
    if (nNodes >= kTailBit - 1) {
      throw std::bad_alloc();  // more nodes than their numbers hold
    }
    constexpr std::uint32_t kNoChildYet = kNone;
    m_vecLabel.reserve(nNodes);
    m_vecChildren.reserve(nNodes + 1);
    m_vecChain.reserve(nNodes);
    m_vecTailKey.reserve(nNodes);
    m_vecLabel.push_back(0);
    m_vecChildren.push_back(kNoChildYet);
    m_vecChain.push_back(kNone);
    m_vecTailKey.push_back(kNone);
    m_vecAt.assign(nKeys, 0);  // each key's node at the depth; its last node once out of play
    std::vector<std::uint32_t> vecActive;
    std::vector<std::uint32_t> vecShared;  // of each key in play, with the one in play before it
    for (std::uint32_t n = 0; n < nKeys; ++n) {
      if (m_vecTrieDepth[n] == 0) {
        m_vecChain[0] = m_vecFirst[n];  // the empty key: it ends at the root
      } else {
        vecActive.push_back(n);
        vecShared.push_back(vecCommon[n]);
      }
    }
    // The keys between two in play, out of play already, share with neither more than the
    // least of their own common prefixes: kept as each goes.
    for (std::uint32_t nDepth = 0; !vecActive.empty(); ++nDepth) {
      std::size_t nKept = 0;
      std::uint32_t nShared = kNone;  // since the last key kept
      for (std::size_t i = 0; i < vecActive.size(); ++i) {
        const std::uint32_t nKey = vecActive[i];
        nShared = std::min(nShared, vecShared[i]);
        if (i == 0 || vecShared[i] <= nDepth) {
          const auto nNode = static_cast<std::uint32_t>(m_vecLabel.size());
          // Each level reads the keys in play in the order they lie.
          m_vecLabel.push_back(static_cast<unsigned char>(m_strKeys[m_vecKeyStart[nKey] + nDepth]));
          m_vecChildren.push_back(kNoChildYet);
          m_vecChain.push_back(kNone);
          m_vecTailKey.push_back(kNone);
          if (m_vecChildren[m_vecAt[nKey]] == kNoChildYet) {
            m_vecChildren[m_vecAt[nKey]] = nNode;
          }
        }
        const auto nNode = static_cast<std::uint32_t>(m_vecLabel.size() - 1);
        m_vecAt[nKey] = nNode;
        if (nDepth + 1 < m_vecTrieDepth[nKey]) {
          vecActive[nKept] = nKey;
          vecShared[nKept] = nShared;
          ++nKept;
          nShared = kNone;
        } else if (KeyOf(nKey).size() == nDepth + 1) {
          m_vecChain[nNode] = m_vecFirst[nKey];  // the key ends here
        } else {
          m_vecTailKey[nNode] = nKey;  // its tail goes on past the trie
        }
      }
      vecActive.resize(nKept);
      vecShared.resize(nKept);
    }
    const auto nMade = static_cast<std::uint32_t>(m_vecLabel.size());
    // A node without children has them start where the next node's do.
    m_vecChildren.push_back(nMade);
    for (std::uint32_t n = nMade; n-- > 0;) {
      if (m_vecChildren[n] == kNoChildYet) {
        m_vecChildren[n] = m_vecChildren[n + 1];
      }
    }
    // The root's children by byte, where every walk returns to.
    for (std::uint32_t n = m_vecChildren[0]; n < m_vecChildren[1]; ++n) {
      m_rootChild[m_vecLabel[n]] = n;
    }
    // Of the nodes nearest the root, where failure links lead most often, those with many
    // children have them by byte too.
    const std::uint32_t nNear = std::min<std::uint32_t>(nMade, kNear);
    m_vecNearTable.assign(nNear, kNone);
    for (std::uint32_t n = 1; n < nNear; ++n) {
      if (m_vecChildren[n + 1] - m_vecChildren[n] >= kManyChildren) {
        m_vecNearTable[n] = static_cast<std::uint32_t>(m_vecNearChildren.size() / 256);
        m_vecNearChildren.resize(m_vecNearChildren.size() + 256, 0);
        for (std::uint32_t nChild = m_vecChildren[n]; nChild < m_vecChildren[n + 1]; ++nChild) {
          m_vecNearChildren[m_vecNearTable[n] * 256 + m_vecLabel[nChild]] = nChild;
        }
      }
    }
  }

  // Each node's failure link and chain, breadth first: a link leads to a shallower state, whose
  // link and chain are made by then (or, in a tail, when it is first needed). With them, the
  // least chain of each node's ancestors, for the keys that end below it.
  void LinkTrie() {
    const auto nNodes = static_cast<std::uint32_t>(m_vecLabel.size());
    m_vecFail.assign(nNodes, 0);
    std::vector<std::uint32_t> vecAbove(nNodes, kNone);  // the least chain of the ancestors
    for (std::uint32_t nNode = 0; nNode < nNodes; ++nNode) {
      const State link = FailOfTrie(nNode);
      for (std::uint32_t nChild = m_vecChildren[nNode]; nChild < m_vecChildren[nNode + 1];
           ++nChild) {
        const State fail = nNode == 0 ? kRoot : Step(link, m_vecLabel[nChild]);
        if (fail.InTrie()) {
          m_vecFail[nChild] = fail.nAt;
        } else {
          m_vecFail[nChild] = kTailBit | static_cast<std::uint32_t>(m_vecTailLinks.size());
          m_vecTailLinks.push_back(fail);
        }
        m_vecChain[nChild] = std::min(m_vecChain[nChild], ChainOf(fail));
        vecAbove[nChild] = std::min(vecAbove[nNode], m_vecChain[nNode]);
      }
    }
    // Of each key, the least chain of the nodes above its last one in the trie.
    m_vecAbove.resize(m_vecAt.size());
    for (std::size_t nKey = 0; nKey < m_vecAt.size(); ++nKey) {
      m_vecAbove[nKey] = vecAbove[m_vecAt[nKey]];
    }
  }

  // The first key that differs from distinct key `nKey` and occurs in it.
  std::uint32_t Inside(std::uint32_t nKey) {
    const std::string_view key = KeyOf(nKey);
    const std::uint32_t nLast = m_vecAt[nKey];
    if (key.empty()) {
      return kNone;
    }
    std::uint32_t nInside = m_vecAbove[nKey];
    if (key.size() == m_vecTrieDepth[nKey]) {
      // It ends in the trie: what ends at its last node's failure link, a shorter key, counts;
      // what ends at that node is itself.
      return std::min(nInside, ChainOf(FailOfTrie(nLast)));
    }
    // Its last node in the trie is a prefix; the rest of it, its tail, is walked here.
    nInside = std::min(nInside, m_vecChain[nLast]);
    State state = FailOfTrie(nLast);
    for (std::size_t nAt = m_vecTrieDepth[nKey]; nAt < key.size(); ++nAt) {
      state = Step(state, static_cast<unsigned char>(key[nAt]));
      nInside = std::min(nInside, ChainOf(state));
    }
    return nInside;
  }

  // The child of `state` by the byte `c`, or kNoState.
  State Child(const State& state, unsigned char c) const {
    if (!state.InTrie()) {
      const std::string_view key = KeyOf(state.nKey);
      return state.nAt < key.size() && static_cast<unsigned char>(key[state.nAt]) == c
                 ? State{state.nKey, state.nAt + 1}
                 : kNoState;
    }
    if (state.nAt == 0) {
      return m_rootChild[c] == 0 ? kNoState : State{State::kTrie, m_rootChild[c]};
    }
    if (state.nAt < m_vecNearTable.size() && m_vecNearTable[state.nAt] != kNone) {
      const std::uint32_t nChild = m_vecNearChildren[m_vecNearTable[state.nAt] * 256 + c];
      return nChild == 0 ? kNoState : State{State::kTrie, nChild};
    }
    const std::uint32_t nBegin = m_vecChildren[state.nAt];
    const std::uint32_t nEnd = m_vecChildren[state.nAt + 1];
    if (nBegin < nEnd) {
      const auto pBegin = m_vecLabel.begin() + nBegin;
      const auto pEnd = m_vecLabel.begin() + nEnd;
      const auto pAt = std::lower_bound(pBegin, pEnd, c);
      return pAt != pEnd && *pAt == c
                 ? State{State::kTrie, static_cast<std::uint32_t>(pAt - m_vecLabel.begin())}
                 : kNoState;
    }
    // A leaf: where a key's tail starts, its next byte leads into the tail.
    const std::uint32_t nKey = m_vecTailKey[state.nAt];
    if (nKey == kNone) {
      return kNoState;
    }
    const std::uint32_t nDepth = m_vecTrieDepth[nKey];
    return static_cast<unsigned char>(KeyOf(nKey)[nDepth]) == c ? State{nKey, nDepth + 1}
                                                                : kNoState;
  }

  State FailOfTrie(std::uint32_t nNode) const {
    const std::uint32_t nFail = m_vecFail[nNode];
    return (nFail & kTailBit) == 0 ? State{State::kTrie, nFail} : m_vecTailLinks[nFail & ~kTailBit];
  }

  // The states kept of the tail of `nKey`: those at depths m_vecTrieDepth[nKey] + 1 on.
  std::vector<TailState>& Kept(std::uint32_t nKey) {
    if (m_vecTailOf[nKey] == kNone) {
      m_vecTailOf[nKey] = static_cast<std::uint32_t>(m_tails.size());
      m_tails.emplace_back();
    }
    return m_tails[m_vecTailOf[nKey]];
  }
  // Whether the tail state `state` is kept.
  bool Have(const State& state) {
    const std::uint32_t nTail = m_vecTailOf[state.nKey];
    return nTail != kNone && m_vecTrieDepth[state.nKey] + m_tails[nTail].size() >= state.nAt;
  }
  // The kept tail state `state`.
  const TailState& KeptState(const State& state) {
    return m_tails[m_vecTailOf[state.nKey]][state.nAt - m_vecTrieDepth[state.nKey] - 1];
  }

  State FailOf(const State& state) {
    if (state.InTrie()) {
      return FailOfTrie(state.nAt);
    }
    Keep(state);
    return KeptState(state).fail;
  }
  std::uint32_t ChainOf(const State& state) {
    if (state.InTrie()) {
      return m_vecChain[state.nAt];
    }
    Keep(state);
    return KeptState(state).nChain;
  }

  // The state after `state` reads `c`.
  State Step(State state, unsigned char c) {
    for (;;) {
      const State child = Child(state, c);
      if (!(child == kNoState)) {
        return child;
      }
      if (state.IsRoot()) {
        return kRoot;
      }
      state = FailOf(state);
    }
  }

  // Keeps the tail of the key of `state` as deep as `state`, and what that needs of the other
  // tails. A state's link and chain need those of shallower states only, so that the work to do
  // is a stack of tails to keep, each waiting on the one above it, none on itself, never a loop:
  // a stack, not calls within calls, for a key may be as long as a document.
  void Keep(const State& state) {
    if (Have(state)) {
      return;
    }
    m_vecWork.push_back({state.nKey, state.nAt, kRoot, kRoot, Phase::kStart});
    while (!m_vecWork.empty()) {
      Work work = m_vecWork.back();
      std::vector<TailState>& kept = Kept(work.nKey);
      const std::uint32_t nFrom = m_vecTrieDepth[work.nKey];
      const auto nHave = static_cast<std::uint32_t>(nFrom + kept.size());
      if (nHave >= work.nDepth) {
        m_vecWork.pop_back();
        continue;
      }
      // The state at depth nHave + 1 of the tail: the step of its parent's link by its byte.
      const std::string_view key = KeyOf(work.nKey);
      const auto c = static_cast<unsigned char>(key[nHave]);
      if (work.ePhase == Phase::kStart) {
        work.at = nHave == nFrom ? FailOfTrie(m_vecAt[work.nKey]) : kept.back().fail;
        work.ePhase = Phase::kStep;
      }
      State wanted = kNoState;  // a tail state to keep before this one goes on
      while (work.ePhase == Phase::kStep && wanted == kNoState) {
        const State child = Child(work.at, c);
        if (!(child == kNoState) || work.at.IsRoot()) {
          work.next = child == kNoState ? kRoot : child;
          work.ePhase = Phase::kChain;
        } else if (!work.at.InTrie() && !Have(work.at)) {
          wanted = work.at;
        } else {
          work.at = FailOf(work.at);
        }
      }
      if (work.ePhase == Phase::kChain && wanted == kNoState) {
        if (!work.next.InTrie() && !Have(work.next)) {
          wanted = work.next;
        } else {
          std::uint32_t nChain = ChainOf(work.next);
          if (nHave + 1 == key.size()) {
            nChain = std::min(nChain, m_vecFirst[work.nKey]);  // the key itself ends here
          }
          kept.push_back({work.next, nChain});
          work.ePhase = Phase::kStart;
        }
      }
      m_vecWork.back() = work;
      if (!(wanted == kNoState)) {
        m_vecWork.push_back({wanted.nKey, wanted.nAt, kRoot, kRoot, Phase::kStart});
      }
    }
  }

  enum class Phase : unsigned char {
    kStart,  // the link of the state before is to be stepped from
    kStep,   // stepping: `at` is where the step stands
    kChain,  // stepped to `next`: its chain is to be taken
  };
  // A tail to keep as deep as nDepth, and where its next state's making stands.
  struct Work {
    std::uint32_t nKey;
    std::uint32_t nDepth;
    State at;
    State next;
    Phase ePhase;
  };

  const std::vector<std::string_view>& m_vecKeys;
  std::vector<std::uint32_t> m_vecDistinctOf;  // by index: its distinct key
  std::vector<std::uint32_t> m_vecFirst;       // by distinct key, in byte order: its first index
  std::string m_strKeys;                       // the distinct keys in byte order, one after another
  std::vector<std::size_t> m_vecKeyStart;  // by distinct key: where it starts; one more at the end
  std::vector<std::uint32_t> m_vecTrieDepth;  // by distinct key: how deep it goes in the trie
  std::vector<std::uint32_t> m_vecAt;         // by distinct key: its last node in the trie
  std::vector<std::uint32_t> m_vecAbove;      // by distinct key: the least chain above it
  // By node of the trie, breadth first.
  std::vector<unsigned char> m_vecLabel;     // the byte of the edge into it
  std::vector<std::uint32_t> m_vecChildren;  // its first child; one more at the end
  std::vector<std::uint32_t> m_vecChain;     // the first key ending there or down its links
  std::vector<std::uint32_t> m_vecTailKey;   // the key whose tail starts there, or kNone
  std::vector<std::uint32_t> m_vecFail;      // its failure link, or kTailBit and an index
  std::vector<State> m_vecTailLinks;         // the tail states nodes of the trie link to
  std::uint32_t m_rootChild[256] = {};       // the root's child by each byte; 0: none
  // The first kNear nodes: those with kManyChildren or more have their children by byte, 256 of
  // m_vecNearChildren (0: none) from 256 times m_vecNearTable's entry (kNone: not kept so).
  static constexpr std::uint32_t kNear = 4096;
  static constexpr std::uint32_t kManyChildren = 8;
  std::vector<std::uint32_t> m_vecNearTable;
  std::vector<std::uint32_t> m_vecNearChildren;
  // The tails kept, in the order they were first needed (a deque: one in hand stays put while
  // another is added), and by distinct key, where its own is in them, or kNone.
  std::deque<std::vector<TailState>> m_tails;
  std::vector<std::uint32_t> m_vecTailOf;
  std::vector<Work> m_vecWork;
};

}  // namespace

std::vector<KeyHolds> KeysHeld(const std::vector<std::string_view>& vecKeys) {
  if (vecKeys.empty()) {
    return {};
  }
  return CContainment(vecKeys).Run();
}

}  // namespace vulfix_scan
