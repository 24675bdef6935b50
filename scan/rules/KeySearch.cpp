#include "rules/KeySearch.h"

#include <algorithm>
#include <limits>

namespace vulfix_scan {

CKeySearch::CKeySearch(std::vector<std::string_view> vecKeys) {
  // In byte order (std::string_view compares bytes as unsigned, as memcmp does), once each.
  std::sort(vecKeys.begin(), vecKeys.end());
  vecKeys.erase(std::unique(vecKeys.begin(), vecKeys.end()), vecKeys.end());
  std::size_t nBytes = 0;
  for (const std::string_view key : vecKeys) {
    nBytes += key.size();
  }
  if ((!vecKeys.empty() && vecKeys.front().empty()) || nBytes >= (kAcceptBit >> 1)) {
    // The empty key is in every text; and keys too long for the states' numbers are not
    // searched at all: every text may hold one.
    m_bEverything = true;
    return;
  }

  // The trie as the sorted keys make it, each node's children in byte order: a key can share
  // only the path of the key before it, which runs through the last child added at each node.
  struct Node {
    std::uint32_t nFirstChild = 0;  // 0: none (the root is no one's child)
    std::uint32_t nNextSibling = 0;
    std::uint32_t nLastChild = 0;
    unsigned char cLabel = 0;
    bool bKey = false;
  };
  std::vector<Node> vecTrie(1);
  vecTrie.reserve(nBytes + 1);
  for (const std::string_view key : vecKeys) {
    std::uint32_t nAt = kRoot;
    bool bHoldsAKey = false;
    for (const char ch : key) {
      const auto c = static_cast<unsigned char>(ch);
      const std::uint32_t nLast = vecTrie[nAt].nLastChild;
      if (nLast != 0 && vecTrie[nLast].cLabel == c) {
        nAt = nLast;
        if (vecTrie[nAt].bKey) {
          bHoldsAKey = true;  // begins with a shorter key: adds nothing
          break;
        }
        continue;
      }
      const auto nChild = static_cast<std::uint32_t>(vecTrie.size());
      Node node;
      node.cLabel = c;
      vecTrie.push_back(node);
      if (nLast == 0) {
        vecTrie[nAt].nFirstChild = nChild;
      } else {
        vecTrie[nLast].nNextSibling = nChild;
      }
      vecTrie[nAt].nLastChild = nChild;
      nAt = nChild;
    }
    if (!bHoldsAKey) {
      vecTrie[nAt].bKey = true;
    }
  }

  // Numbered breadth first, so that the children of each state are the states from its first
  // child up to the next state's first child.
  const std::size_t nStates = vecTrie.size();
  std::vector<std::uint32_t> vecOrder;  // old number by new
  vecOrder.reserve(nStates);
  vecOrder.push_back(kRoot);
  m_vecLabel.assign(nStates, 0);
  m_vecFirst.assign(nStates + 1, 0);
  for (std::size_t nHead = 0; nHead < vecOrder.size(); ++nHead) {
    m_vecFirst[nHead] = static_cast<std::uint32_t>(vecOrder.size());
    for (std::uint32_t n = vecTrie[vecOrder[nHead]].nFirstChild; n != 0;
         n = vecTrie[n].nNextSibling) {
      m_vecLabel[vecOrder.size()] = vecTrie[n].cLabel;
      vecOrder.push_back(n);
    }
  }
  m_vecFirst[nStates] = static_cast<std::uint32_t>(nStates);
  std::vector<bool> vecKey(nStates);
  for (std::size_t n = 0; n < nStates; ++n) {
    vecKey[n] = vecTrie[vecOrder[n]].bKey;
  }
  std::vector<Node>().swap(vecTrie);
  std::vector<std::uint32_t>().swap(vecOrder);

  for (std::uint32_t n = m_vecFirst[kRoot]; n < m_vecFirst[kRoot + 1]; ++n) {
    m_rootChild[m_vecLabel[n]] = n;
  }
  // Failure links, breadth first: a state's link is to a shallower state, whose own link and
  // mark are known by then. A state is marked when a key ends there or at a state it links to.
  m_vecFail.assign(nStates, kRoot);
  for (std::uint32_t nParent = 0; nParent < nStates; ++nParent) {
    for (std::uint32_t n = m_vecFirst[nParent]; n < m_vecFirst[nParent + 1]; ++n) {
      std::uint32_t nLink = kRoot;
      if (nParent != kRoot) {
        for (std::uint32_t nTry = m_vecFail[nParent] & ~kAcceptBit;;
             nTry = m_vecFail[nTry] & ~kAcceptBit) {
          const std::uint32_t nNext = Child(nTry, m_vecLabel[n]);
          if (nNext != kRoot) {
            nLink = nNext;
            break;
          }
          if (nTry == kRoot) {
            break;
          }
        }
      }
      const bool bAccept = vecKey[n] || (m_vecFail[nLink] & kAcceptBit) != 0;
      m_vecFail[n] = nLink | (bAccept ? kAcceptBit : 0);
    }
  }
}

std::uint32_t CKeySearch::Child(std::uint32_t nState, unsigned char c) const {
  if (nState == kRoot) {
    return m_rootChild[c];
  }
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
  std::uint32_t nState = kRoot;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    for (;;) {
      const std::uint32_t nNext = Child(nState, c);
      if (nNext != kRoot) {
        nState = nNext;
        break;
      }
      if (nState == kRoot) {
        break;
      }
      nState = m_vecFail[nState] & ~kAcceptBit;
    }
    if ((m_vecFail[nState] & kAcceptBit) != 0) {
      return true;
    }
  }
  return false;
}

std::size_t CKeySearch::Bytes() const {
  return sizeof *this + m_vecLabel.capacity() + 4 * (m_vecFirst.capacity() + m_vecFail.capacity());
}

}  // namespace vulfix_scan
