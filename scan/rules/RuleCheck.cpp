#include "rules/RuleCheck.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <queue>
#include <string>
#include <string_view>
#include <utility>

namespace vulfix_scan {

namespace {

// An Aho-Corasick automaton over all keys, used only along the keys' own trie paths: walking key
// j from the root visits the node of each of its prefixes, and the failure chain of a node holds
// every key that ends there. For each node it keeps the smallest rule index among the keys
// equal to its string (own) and among those on its failure chain (chain).
class CKeyAutomaton {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  explicit CKeyAutomaton(const std::vector<std::string_view>& vecKeys) {
    m_vecNodes.emplace_back();
    for (std::size_t i = 0; i < vecKeys.size(); ++i) {
      std::uint32_t nNode = 0;
      for (const char c : vecKeys[i]) {
        nNode = ChildOrNew(nNode, static_cast<unsigned char>(c));
      }
      m_vecNodes[nNode].nOwn = std::min(m_vecNodes[nNode].nOwn, static_cast<std::uint32_t>(i));
    }
    LinkFailures();
  }

  // Classifies key `nIndex`: an equal earlier key, else the earliest earlier key it contains.
  void Classify(const std::string& strKey, std::uint32_t nIndex, std::uint32_t& nDuplicateOf,
                std::uint32_t& nShadowedBy) const {
    nDuplicateOf = kNone;
    nShadowedBy = kNone;
    std::uint32_t nNode = 0;
    for (std::size_t p = 0; p < strKey.size(); ++p) {
      nNode = Child(nNode, static_cast<unsigned char>(strKey[p]));
      const Node& node = m_vecNodes[nNode];
      const std::uint32_t nEarliest =
          p + 1 < strKey.size() ? node.nChain : m_vecNodes[node.nFail].nChain;
      if (nEarliest < nIndex) {
        nShadowedBy = std::min(nShadowedBy, nEarliest);
      }
      if (p + 1 == strKey.size() && node.nOwn < nIndex) {
        nDuplicateOf = node.nOwn;
      }
    }
  }

 private:
  struct Node {
    std::uint32_t nFirstChild = kNone;
    std::uint32_t nNextSibling = kNone;
    std::uint32_t nFail = 0;
    std::uint32_t nOwn = kNone;
    std::uint32_t nChain = kNone;
    unsigned char byte = 0;
  };

  std::uint32_t Child(std::uint32_t nNode, unsigned char byte) const {
    for (std::uint32_t n = m_vecNodes[nNode].nFirstChild; n != kNone;
         n = m_vecNodes[n].nNextSibling) {
      if (m_vecNodes[n].byte == byte) {
        return n;
      }
    }
    return kNone;
  }

  std::uint32_t ChildOrNew(std::uint32_t nNode, unsigned char byte) {
    const std::uint32_t nChild = Child(nNode, byte);
    if (nChild != kNone) {
      return nChild;
    }
    Node node;
    node.byte = byte;
    node.nNextSibling = m_vecNodes[nNode].nFirstChild;
    const auto nNew = static_cast<std::uint32_t>(m_vecNodes.size());
    m_vecNodes.push_back(node);
    m_vecNodes[nNode].nFirstChild = nNew;
    return nNew;
  }

  // Breadth first, so that a node's failure target is finished before the node.
  void LinkFailures() {
    std::queue<std::uint32_t> queue;
    for (std::uint32_t n = m_vecNodes[0].nFirstChild; n != kNone; n = m_vecNodes[n].nNextSibling) {
      m_vecNodes[n].nFail = 0;
      m_vecNodes[n].nChain = m_vecNodes[n].nOwn;
      queue.push(n);
    }
    while (!queue.empty()) {
      const std::uint32_t nParent = queue.front();
      queue.pop();
      for (std::uint32_t n = m_vecNodes[nParent].nFirstChild; n != kNone;
           n = m_vecNodes[n].nNextSibling) {
        const unsigned char byte = m_vecNodes[n].byte;
        std::uint32_t nFail = m_vecNodes[nParent].nFail;
        std::uint32_t nTarget = Child(nFail, byte);
        while (nTarget == kNone && nFail != 0) {
          nFail = m_vecNodes[nFail].nFail;
          nTarget = Child(nFail, byte);
        }
        Node& node = m_vecNodes[n];
        node.nFail = nTarget == kNone ? 0 : nTarget;
        node.nChain = std::min(node.nOwn, m_vecNodes[node.nFail].nChain);
        queue.push(n);
      }
    }
  }

  std::vector<Node> m_vecNodes;
};

}  // namespace

void RuleReport::Findings::Add(Finding finding) {
  if (vecListed.size() < kListed) {
    vecListed.push_back(std::move(finding));
  }
  ++nCount;
}

namespace {

bool HasUpperCase(std::string_view strText) {
  return std::any_of(strText.begin(), strText.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool HasLetter(std::string_view strText) {
  return std::any_of(strText.begin(), strText.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

bool EndsWith(std::string_view strText, std::string_view strEnd) {
  return strText.size() >= strEnd.size() &&
         strText.compare(strText.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

// The case of a document's keys: one with upper case is suspect when the others have none.
struct CaseCounts {
  std::size_t nLettered = 0;  // keys with a letter
  std::size_t nUpper = 0;     // keys with an upper-case letter

  explicit CaseCounts(const std::vector<CRuleIndex::Member>& vecRules) {
    for (const CRuleIndex::Member& rule : vecRules) {
      nLettered += HasLetter(rule.strKey) ? 1u : 0u;
      nUpper += HasUpperCase(rule.strKey) ? 1u : 0u;
    }
  }
  // Whether the keys but `strKey` that have letters have no upper case.
  bool OthersLowerCase(const std::string& strKey) const {
    return nLettered > 1 && nUpper == (HasUpperCase(strKey) ? 1u : 0u);
  }
};

}  // namespace

std::string KeyFaults(const std::string& strKey, bool bOthersLowerCase) {
  std::vector<std::string> vecWhy;
  if (strKey.find("//") != std::string::npos) {
    vecWhy.push_back("holds '//', which no walked or normalised path does");
  }
  if (strKey.find("/./") != std::string::npos || EndsWith(strKey, "/.") ||
      strKey.compare(0, 2, "./") == 0) {
    vecWhy.push_back("holds a '.' segment, which no walked or normalised path does");
  }
  if (strKey.find("/../") != std::string::npos || EndsWith(strKey, "/..") ||
      strKey.compare(0, 3, "../") == 0) {
    vecWhy.push_back("holds a '..' segment, which no walked or normalised path does");
  }
  if (const std::size_t nGlob = strKey.find_first_of("*?["); nGlob != std::string::npos) {
    vecWhy.push_back(std::string("holds '") + strKey[nGlob] +
                     "': a key is plain text, not a glob, and meets only a path that holds it");
  }
  if (bOthersLowerCase && HasUpperCase(strKey)) {
    vecWhy.push_back(
        "has upper case where the document's other keys have none: keys compare case by case");
  }
  std::string strOut;
  for (const std::string& strWhy : vecWhy) {
    strOut += (strOut.empty() ? "" : "; ") + strWhy;
  }
  return strOut;
}

std::vector<KeyToFind> KeysToFind(const std::string& strText) {
  std::vector<KeyToFind> vecKeys;
  CRuleIndex index;
  if (!index.Read(strText)) {
    return vecKeys;
  }
  const CaseCounts counts(index.Rules());
  for (const CRuleIndex::Member& rule : index.Rules()) {
    if (!rule.strFileName.empty() &&
        KeyFaults(rule.strKey, counts.OthersLowerCase(rule.strKey)).empty()) {
      vecKeys.push_back({rule.strKey, rule.strFileName, index.PlaceOf(rule.nOffset)});
    }
  }
  return vecKeys;
}

vulfix::ParseOutcome CheckRuleDocument(const std::string& strText, RuleReport& report) {
  report = RuleReport();
  CRuleIndex index;
  const vulfix::ParseOutcome outcome = index.Read(strText);
  if (!outcome) {
    return outcome;
  }
  for (const CRuleIndex::Member& member : index.Skipped()) {
    report.skipped.Add({member.strKey, index.PlaceOf(member.nOffset), {}, {}, member.eReason});
  }
  const std::vector<CRuleIndex::Member>& vecRules = index.Rules();
  report.nRules = vecRules.size();
  std::vector<std::string_view> vecKeys;
  vecKeys.reserve(vecRules.size());
  for (const CRuleIndex::Member& rule : vecRules) {
    vecKeys.push_back(rule.strKey);
  }
  const CKeyAutomaton automaton(vecKeys);
  report.bNoFileNames = true;
  const CaseCounts counts(vecRules);
  for (std::size_t i = 0; i < vecRules.size(); ++i) {
    const CRuleIndex::Member& rule = vecRules[i];
    const RulePlace place = index.PlaceOf(rule.nOffset);
    std::uint32_t nDuplicateOf;
    std::uint32_t nShadowedBy;
    automaton.Classify(rule.strKey, static_cast<std::uint32_t>(i), nDuplicateOf, nShadowedBy);
    if (nDuplicateOf != CKeyAutomaton::kNone) {
      const CRuleIndex::Member& earlier = vecRules[nDuplicateOf];
      report.duplicates.Add({rule.strKey, place, earlier.strKey, index.PlaceOf(earlier.nOffset)});
    } else if (nShadowedBy != CKeyAutomaton::kNone) {
      const CRuleIndex::Member& earlier = vecRules[nShadowedBy];
      report.shadowed.Add({rule.strKey, place, earlier.strKey, index.PlaceOf(earlier.nOffset)});
    }
    if (rule.strFileName.empty()) {
      report.dormant.Add({rule.strKey, place, {}, {}});
    } else {
      report.bNoFileNames = false;
    }
    if (std::string strWhy = KeyFaults(rule.strKey, counts.OthersLowerCase(rule.strKey));
        !strWhy.empty()) {
      RuleReport::Finding finding{rule.strKey, place, {}, {}};
      finding.strWhy = std::move(strWhy);
      report.suspect.Add(std::move(finding));
    }
  }
  return outcome;
}

}  // namespace vulfix_scan
