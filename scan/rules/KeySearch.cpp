#include "rules/KeySearch.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vulfix_scan {

namespace {

// Sorts `vecKeys` in byte order: by their first eight bytes as one number first, so that most
// comparisons neither call memcmp nor read the keys' bytes, which lie all over the heap.
void SortBytewise(std::vector<std::string_view>& vecKeys) {
  std::vector<std::pair<std::uint64_t, std::string_view>> vecSorted;
  vecSorted.reserve(vecKeys.size());
  for (const std::string_view key : vecKeys) {
    std::uint64_t nHead = 0;
    for (std::size_t n = 0; n < 8; ++n) {
      nHead = (nHead << 8) | (n < key.size() ? static_cast<unsigned char>(key[n]) : 0u);
    }
    vecSorted.emplace_back(nHead, key);
  }
  std::sort(vecSorted.begin(), vecSorted.end());  // ties in the number: the keys decide
  for (std::size_t n = 0; n < vecSorted.size(); ++n) {
    vecKeys[n] = vecSorted[n].second;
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

CKeySearch::CKeySearch(std::vector<std::string_view> vecKeys, const std::atomic<bool>* pGiveUp) {
  // In byte order (std::string_view compares bytes as unsigned, as memcmp does), once each, and
  // without the keys that begin with another: in byte order such a key follows the shorter one,
  // and the last key kept before it is the shorter one, or begins with it and was left out too.
  SortBytewise(vecKeys);
  if (GiveUp(pGiveUp)) {
    return;
  }
  if (!vecKeys.empty() && vecKeys.front().empty()) {
    m_bEverything = true;  // the empty key is in every text
    return;
  }
  std::size_t nKept = 0;
  std::size_t nBytes = 0;
  for (const std::string_view key : vecKeys) {
    if (nKept != 0 && key.substr(0, vecKeys[nKept - 1].size()) == vecKeys[nKept - 1]) {
      continue;
    }
    vecKeys[nKept++] = key;
    nBytes += key.size();
  }
  vecKeys.resize(nKept);
  if (nBytes >= (kAcceptBit >> 1)) {
    m_bEverything = true;  // too long for the states' numbers: every text may hold a key
    return;
  }
  // One after the other, in order: each level below reads one byte of every key still in play,
  // which is then the next one along, not one anywhere in the heap.
  std::string strKeys;
  strKeys.reserve(nBytes);
  for (std::string_view& key : vecKeys) {
    const std::size_t nAt = strKeys.size();
    strKeys.append(key);
    key = std::string_view(strKeys.data() + nAt, key.size());
  }

  // The trie breadth first, made one level at a time from the sorted keys: the states at depth
  // d + 1 are the distinct prefixes of length d + 1 in byte order, so that the children of each
  // state come together, in the order of their parents. A key's prefix is new when it differs
  // from that of the previous key still in play, as the common prefixes of neighbours tell.
  std::vector<std::uint32_t> vecCommon(vecKeys.size(), 0);  // with the key before
  for (std::size_t i = 1; i < vecKeys.size(); ++i) {
    const std::string_view before = vecKeys[i - 1];
    const std::string_view key = vecKeys[i];
    std::size_t n = 0;
    while (n < before.size() && n < key.size() && before[n] == key[n]) {
      ++n;
    }
    vecCommon[i] = static_cast<std::uint32_t>(n);
  }
  std::vector<std::uint32_t> vecActive(vecKeys.size());     // the keys longer than the depth
  std::vector<std::uint32_t> vecAt(vecKeys.size(), kRoot);  // each key's state at the depth
  for (std::size_t i = 0; i < vecKeys.size(); ++i) {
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
      const std::string_view key = vecKeys[nKey];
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
  std::vector<std::uint32_t>().swap(vecCommon);
  std::vector<std::uint32_t>().swap(vecActive);
  std::vector<std::uint32_t>().swap(vecAt);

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
