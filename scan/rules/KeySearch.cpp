#include "rules/KeySearch.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace vulfix_scan {

namespace {

// A key while the keys are put in order: eight of its bytes as one number, and where it is.
struct Entry {
  std::uint64_t nChunk;
  CKeySearch::Span key;
};

// Bytes nFrom to nFrom + 7 of `key` in `text`, big-endian, zeros past its end.
std::uint64_t ChunkOf(std::string_view text, CKeySearch::Span key, std::uint32_t nFrom) {
  std::uint64_t nChunk = 0;
  for (std::uint32_t n = nFrom; n < nFrom + 8; ++n) {
    nChunk =
        (nChunk << 8) | (n < key.nLength ? static_cast<unsigned char>(text[key.nOffset + n]) : 0u);
  }
  return nChunk;
}

// Puts `vecOrder` in the keys' byte order (as std::string_view compares them: bytes unsigned, a
// prefix first), eight bytes at a time: each run of keys alike so far is sorted by its next eight
// bytes taken as one number, so that comparisons never read the keys, which lie all over the
// text, and each key's bytes are read once for each eight of them that tell it from another.
// A key that ends within the eight bytes comes before the others of its run, the shorter first
// among those.
void SortBytewise(std::string_view text, std::vector<Entry>& vecOrder) {
  struct Run {
    std::size_t nBegin;
    std::size_t nEnd;
    std::uint32_t nFrom;  // the bytes all the run's keys share
  };
  std::vector<Run> vecRuns;
  if (vecOrder.size() > 1) {
    vecRuns.push_back({0, vecOrder.size(), 0});
  }
  while (!vecRuns.empty()) {
    const Run run = vecRuns.back();
    vecRuns.pop_back();
    const std::uint32_t nThrough = run.nFrom + 8;
    const auto rank = [nThrough](const Entry& entry) {
      return entry.key.nLength <= nThrough ? entry.key.nLength : ~std::uint32_t{0};
    };
    for (std::size_t n = run.nBegin; n < run.nEnd; ++n) {
      vecOrder[n].nChunk = ChunkOf(text, vecOrder[n].key, run.nFrom);
    }
    std::sort(vecOrder.begin() + static_cast<std::ptrdiff_t>(run.nBegin),
              vecOrder.begin() + static_cast<std::ptrdiff_t>(run.nEnd),
              [&rank](const Entry& a, const Entry& b) {
                return a.nChunk != b.nChunk ? a.nChunk < b.nChunk : rank(a) < rank(b);
              });
    // The keys alike through these eight bytes that go on past them: in order by what follows.
    for (std::size_t nAt = run.nBegin; nAt < run.nEnd;) {
      std::size_t nTo = nAt + 1;
      while (nTo < run.nEnd && vecOrder[nTo].nChunk == vecOrder[nAt].nChunk &&
             rank(vecOrder[nTo]) == rank(vecOrder[nAt])) {
        ++nTo;
      }
      if (nTo - nAt > 1 && rank(vecOrder[nAt]) == ~std::uint32_t{0}) {
        vecRuns.push_back({nAt, nTo, nThrough});
      }
      nAt = nTo;
    }
  }
}

}  // namespace

bool CKeySearch::GiveUp(const std::atomic<bool>* pGiveUp) {
  if (pGiveUp == nullptr || !pGiveUp->load(std::memory_order_relaxed)) {
    return false;
  }
  m_bEverything = true;
  m_bGaveUp = true;
  std::vector<unsigned char>().swap(m_vecLabel);
  std::vector<std::uint32_t>().swap(m_vecFirst);
  std::vector<std::uint32_t>().swap(m_vecFail);
  std::vector<std::uint32_t>().swap(m_vecDense);
  m_nDenseStates = 0;
  return true;
}

CKeySearch::CKeySearch(std::string_view text, const std::vector<Span>& vecKeys,
                       const std::atomic<bool>* pGiveUp, const std::function<void()>& beforeTrie) {
  Build(text, vecKeys, pGiveUp, beforeTrie);
}

CKeySearch::CKeySearch(const std::vector<std::string_view>& vecKeys,
                       const std::atomic<bool>* pGiveUp) {
  std::size_t nBytes = 0;
  for (const std::string_view key : vecKeys) {
    nBytes += key.size();
  }
  if (nBytes >= (kAcceptBit >> 1)) {
    m_bEverything = true;  // too long for the states' numbers: every text may hold a key
    return;
  }
  std::string strText;
  strText.reserve(nBytes);
  std::vector<Span> vecSpans;
  vecSpans.reserve(vecKeys.size());
  for (const std::string_view key : vecKeys) {
    vecSpans.push_back(
        {static_cast<std::uint32_t>(strText.size()), static_cast<std::uint32_t>(key.size())});
    strText.append(key);
  }
  Build(strText, vecSpans, pGiveUp, {});
}

void CKeySearch::Build(std::string_view text, const std::vector<Span>& vecKeys,
                       const std::atomic<bool>* pGiveUp, const std::function<void()>& beforeTrie) {
  std::vector<Entry> vecOrder;
  vecOrder.reserve(vecKeys.size());
  for (const Span key : vecKeys) {
    vecOrder.push_back({0, key});
  }
  SortBytewise(text, vecOrder);
  const auto viewOf = [text](Span key) { return text.substr(key.nOffset, key.nLength); };
  if (GiveUp(pGiveUp)) {
    return;
  }
  if (!vecOrder.empty() && vecOrder.front().key.nLength == 0) {
    m_bEverything = true;  // the empty key is in every text
    return;
  }
  // Once each, and without the keys that begin with another: in byte order such a key follows
  // the shorter one, and the last key kept before it is the shorter one, or begins with it and
  // was left out too.
  std::size_t nKept = 0;
  std::size_t nBytes = 0;
  for (const Entry& entry : vecOrder) {
    if (nKept != 0) {
      const std::string_view before = viewOf(vecOrder[nKept - 1].key);
      if (viewOf(entry.key).substr(0, before.size()) == before) {
        continue;
      }
    }
    vecOrder[nKept++] = entry;
    nBytes += entry.key.nLength;
  }
  if (nBytes >= (kAcceptBit >> 1)) {
    m_bEverything = true;  // too long for the states' numbers: every text may hold a key
    return;
  }
  if (beforeTrie) {
    beforeTrie();
    if (GiveUp(pGiveUp)) {
      return;
    }
  }
  // One after the other, in order: each level below reads one byte of every key still in play,
  // which is then the next one along, not one anywhere in the text. Key n is the bytes from
  // vecStart[n] to vecStart[n + 1].
  std::string strKeys;
  strKeys.reserve(nBytes);
  std::vector<std::uint32_t> vecStart;
  vecStart.reserve(nKept + 1);
  for (std::size_t n = 0; n < nKept; ++n) {
    vecStart.push_back(static_cast<std::uint32_t>(strKeys.size()));
    strKeys.append(viewOf(vecOrder[n].key));
  }
  vecStart.push_back(static_cast<std::uint32_t>(strKeys.size()));
  std::vector<Entry>().swap(vecOrder);
  const auto keyAt = [&strKeys, &vecStart](std::size_t n) {
    return std::string_view(strKeys.data() + vecStart[n], vecStart[n + 1] - vecStart[n]);
  };

  // The trie breadth first, made one level at a time from the sorted keys: the states at depth
  // d + 1 are the distinct prefixes of length d + 1 in byte order, so that the children of each
  // state come together, in the order of their parents. A key's prefix is new when it differs
  // from that of the previous key still in play, as the common prefixes of neighbours tell.
  std::vector<std::uint32_t> vecCommon(nKept, 0);  // with the key before
  for (std::size_t i = 1; i < nKept; ++i) {
    const std::string_view before = keyAt(i - 1);
    const std::string_view key = keyAt(i);
    std::size_t n = 0;
    while (n < before.size() && n < key.size() && before[n] == key[n]) {
      ++n;
    }
    vecCommon[i] = static_cast<std::uint32_t>(n);
  }
  std::vector<std::uint32_t> vecActive(nKept);     // the keys longer than the depth
  std::vector<std::uint32_t> vecAt(nKept, kRoot);  // each key's state at the depth
  for (std::size_t i = 0; i < nKept; ++i) {
    vecActive[i] = static_cast<std::uint32_t>(i);
  }
  constexpr std::uint32_t kNoChildYet = std::numeric_limits<std::uint32_t>::max();
  m_vecLabel.reserve(nBytes + 1);
  m_vecLabel.push_back(0);  // the root's
  m_vecFirst.reserve(nBytes + 2);
  m_vecFirst.push_back(kNoChildYet);
  std::vector<unsigned char> vecKey(1, 0);  // whether a key ends at each state
  vecKey.reserve(nBytes + 1);
  for (std::size_t nDepth = 0; !vecActive.empty(); ++nDepth) {
    if (GiveUp(pGiveUp)) {
      return;
    }
    std::size_t nStillActive = 0;
    std::uint32_t nPrevious = 0;
    for (std::size_t i = 0; i < vecActive.size(); ++i) {
      const std::uint32_t nKey = vecActive[i];
      // Its common prefix with the previous key in play: the least of those between them.
      bool bNew = i == 0;
      if (!bNew) {
        std::uint32_t nCommon = vecCommon[nKey];
        for (std::uint32_t n = nPrevious + 1; n < nKey && nCommon > nDepth; ++n) {
          nCommon = std::min(nCommon, vecCommon[n]);
        }
        bNew = nCommon <= nDepth;
      }
      const std::string_view key = keyAt(nKey);
      if (bNew) {
        const auto nState = static_cast<std::uint32_t>(m_vecLabel.size());
        m_vecLabel.push_back(static_cast<unsigned char>(key[nDepth]));
        m_vecFirst.push_back(kNoChildYet);
        vecKey.push_back(key.size() == nDepth + 1 ? 1 : 0);
        if (m_vecFirst[vecAt[nKey]] == kNoChildYet) {
          m_vecFirst[vecAt[nKey]] = nState;
        }
      }
      vecAt[nKey] = static_cast<std::uint32_t>(m_vecLabel.size() - 1);
      nPrevious = nKey;
      if (key.size() > nDepth + 1) {
        vecActive[nStillActive++] = nKey;
      }
    }
    vecActive.resize(nStillActive);
  }
  // The keys and what the levels kept are let go before the trie is cut to size, so that the
  // copies made for that fit in what they held.
  std::vector<std::uint32_t>().swap(vecCommon);
  std::vector<std::uint32_t>().swap(vecActive);
  std::vector<std::uint32_t>().swap(vecAt);
  std::vector<std::uint32_t>().swap(vecStart);
  std::string().swap(strKeys);
  const auto nStates = static_cast<std::uint32_t>(m_vecLabel.size());
  m_vecLabel.shrink_to_fit();
  // A state without children has them start where the next state's do.
  m_vecFirst.push_back(nStates);
  for (std::uint32_t n = nStates; n-- > 0;) {
    if (m_vecFirst[n] == kNoChildYet) {
      m_vecFirst[n] = m_vecFirst[n + 1];
    }
  }
  m_vecFirst.shrink_to_fit();
  vecKey.shrink_to_fit();

  // Byte classes: one for each byte some key holds, class 0 for all the others.
  bool bSeen[256] = {};
  for (std::size_t n = 1; n < m_vecLabel.size(); ++n) {
    bSeen[m_vecLabel[n]] = true;
  }
  for (unsigned c = 0; c < 256; ++c) {
    if (bSeen[c]) {
      m_classOf[c] = static_cast<std::uint16_t>(m_nClasses++);
    }
  }
  m_nDenseStates =
      static_cast<std::uint32_t>(std::min<std::size_t>(nStates, kMostDenseEntries / m_nClasses));
  m_vecDense.assign(std::size_t{m_nDenseStates} * m_nClasses, kRoot);

  // Breadth first, each state's row and its children's failure links: a link leads to a
  // shallower state, whose link, mark and row are made by then. A state is marked when a key ends
  // there or at the state it links to.
  m_vecFail.assign(nStates, kRoot);
  for (std::uint32_t nState = 0; nState < nStates; ++nState) {
    if (nState % 65536 == 0 && GiveUp(pGiveUp)) {
      return;
    }
    const std::uint32_t nLink = m_vecFail[nState] & ~kAcceptBit;
    std::uint32_t* const pRow =
        nState < m_nDenseStates ? &m_vecDense[std::size_t{nState} * m_nClasses] : nullptr;
    if (pRow != nullptr && nState != kRoot) {
      const std::uint32_t* const pLinkRow = &m_vecDense[std::size_t{nLink} * m_nClasses];
      std::copy(pLinkRow, pLinkRow + m_nClasses, pRow);  // where it has no child
    }
    for (std::uint32_t n = m_vecFirst[nState]; n < m_vecFirst[nState + 1]; ++n) {
      const std::uint32_t nChildLink =
          nState == kRoot ? kRoot : Next(nLink, m_vecLabel[n]) & ~kAcceptBit;
      const bool bAccept = vecKey[n] != 0 || (m_vecFail[nChildLink] & kAcceptBit) != 0;
      m_vecFail[n] = nChildLink | (bAccept ? kAcceptBit : 0);
      if (pRow != nullptr) {
        pRow[m_classOf[m_vecLabel[n]]] = n | (bAccept ? kAcceptBit : 0);
      }
    }
  }
}

std::uint32_t CKeySearch::Next(std::uint32_t nState, unsigned char c) const {
  for (;;) {
    if (nState < m_nDenseStates) {
      return m_vecDense[std::size_t{nState} * m_nClasses + m_classOf[c]];
    }
    const std::uint32_t nChild = Child(nState, c);
    if (nChild != kRoot) {
      return nChild | (m_vecFail[nChild] & kAcceptBit);
    }
    nState = m_vecFail[nState] & ~kAcceptBit;  // shallower: it reaches a row at the latest
  }
}

std::uint32_t CKeySearch::Child(std::uint32_t nState, unsigned char c) const {
  const std::uint32_t nBegin = m_vecFirst[nState];
  const std::uint32_t nEnd = m_vecFirst[nState + 1];
  if (nEnd - nBegin <= 8) {
    for (std::uint32_t n = nBegin; n < nEnd; ++n) {
      if (m_vecLabel[n] == c) {
        return n;
      }
    }
    return kRoot;
  }
  const auto pBegin = m_vecLabel.begin() + nBegin;
  const auto pEnd = m_vecLabel.begin() + nEnd;
  const auto pAt = std::lower_bound(pBegin, pEnd, c);
  return pAt != pEnd && *pAt == c ? static_cast<std::uint32_t>(pAt - m_vecLabel.begin()) : kRoot;
}

bool CKeySearch::AnyIn(std::string_view text) const {
  if (m_bEverything) {
    return true;
  }
  const std::uint32_t* const pDense = m_vecDense.data();
  std::uint32_t nState = kRoot;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    nState = nState < m_nDenseStates ? pDense[std::size_t{nState} * m_nClasses + m_classOf[c]]
                                     : Next(nState, c);
    if ((nState & kAcceptBit) != 0) {
      return true;
    }
  }
  return false;
}

std::size_t CKeySearch::Bytes() const {
  return sizeof *this + m_vecLabel.capacity() +
         4 * (m_vecFirst.capacity() + m_vecFail.capacity() + m_vecDense.capacity());
}

}  // namespace vulfix_scan
