/*
 * Turns the outcome of parsing a rule document into a report or a worded rejection.
 * CheckRuleDocument parses through a sink that gathers the keys in order, builds an automaton from
 * them once parsing succeeds, then classifies each key against the earlier ones. A key's position
 * in that list is its rule index from 0; the report adds 1. DescribeRejection works from the text
 * and the parse outcome alone, so it must get the same text that was parsed.
 */
#include "RuleCheck.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <queue>
#include <utility>

#include <rapidjson/error/en.h>

namespace vulfix_scan {

namespace {

// Collects the keys of the rules, and the skipped members.
class CKeyCollector final : public vulfix::IRuleSink {
 public:
  explicit CKeyCollector(RuleReport& report) : m_report(report) {}

  // The position in m_vecKeys becomes the rule index, so keys are appended even when they repeat.
  void OnRule(const std::string& strKey, std::string_view /*strRule*/) override {
    m_vecKeys.push_back(strKey);
  }

  void OnSkipped(const std::string& strKey, vulfix::SkipReason eReason) override {
    // Past the cap only the total grows: 25 skipped members give 20 entries and nSkipped 25.
    if (m_report.vecSkipped.size() < RuleReport::kListed) {
      m_report.vecSkipped.push_back({strKey, eReason});
    }
    ++m_report.nSkipped;
  }

  std::vector<std::string>& Keys() { return m_vecKeys; }

 private:
  RuleReport& m_report;
  std::vector<std::string> m_vecKeys;
};

// An Aho-Corasick automaton over all keys, used only along the keys' own trie paths: walking key
// j from the root visits the node of each of its prefixes, and the failure chain of a node holds
// every key that ends there. For each node it keeps the smallest rule index among the keys
// equal to its string (own) and among those on its failure chain (chain).
class CKeyAutomaton {
 public:
  // Means both "no node" and "no rule". As the largest value it loses every std::min and fails
  // every "< nIndex" test, so neither needs a special case.
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  explicit CKeyAutomaton(const std::vector<std::string>& vecKeys) {
    m_vecNodes.emplace_back();
    for (std::size_t i = 0; i < vecKeys.size(); ++i) {
      std::uint32_t nNode = 0;
      for (const char c : vecKeys[i]) {
        nNode = ChildOrNew(nNode, static_cast<unsigned char>(c));
      }
      // Equal keys end at the same node; the minimum keeps the first of them.
      m_vecNodes[nNode].nOwn = std::min(m_vecNodes[nNode].nOwn, static_cast<std::uint32_t>(i));
    }
    // Needs the complete trie: a key added afterwards could change failure targets and chain
    // minimums already computed.
    LinkFailures();
  }

  // Classifies key `nIndex`: an equal earlier key, else the earliest earlier key it contains.
  void Classify(const std::string& strKey, std::uint32_t nIndex, std::uint32_t& nDuplicateOf,
                std::uint32_t& nShadowedBy) const {
    // The key must be one the automaton was built from. Child() then finds a node at each step;
    // for a foreign key it could return kNone, which is no valid index.
    nDuplicateOf = kNone;
    nShadowedBy = kNone;
    std::uint32_t nNode = 0;
    for (std::size_t p = 0; p < strKey.size(); ++p) {
      nNode = Child(nNode, static_cast<unsigned char>(strKey[p]));
      const Node& node = m_vecNodes[nNode];
      // Before the last byte, a key ending here is a shorter one contained in strKey, so the whole
      // chain counts. At the last byte the node's own key equals strKey, so the lookup starts at
      // the failure target, leaving equal keys to nOwn.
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
  // Children form a linked list through nFirstChild and nNextSibling. The root is node 0, and its
  // nChain stays kNone, which ends each chain minimum.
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
    // May reallocate m_vecNodes, so the parent is reached by index again afterwards, not through a
    // reference held across the call.
    m_vecNodes.push_back(node);
    m_vecNodes[nNode].nFirstChild = nNew;
    return nNew;
  }

  // Breadth first, so that a node's failure target is finished before the node.
  void LinkFailures() {
    std::queue<std::uint32_t> queue;
    // Depth-one nodes are set apart because the general step would look up their byte under the
    // root and find the node itself as its own failure target.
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
        // Tries ever shorter suffixes of the parent until one continues with this byte, or the
        // root has been tried. With keys "ab" and "xabc", the node for "xab" fails to "ab" and
        // takes chain 0, so rule 2 is reported as shadowed by rule 1.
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

// Why a document was rejected, in words.
std::string RejectionReason(const vulfix::ParseOutcome& outcome) {
  switch (outcome.eStatus) {
    case vulfix::ParseStatus::kSyntaxError:
      return rapidjson::GetParseError_En(outcome.eCode);
    case vulfix::ParseStatus::kTooDeep:
      return "nested deeper than " + std::to_string(vulfix::kMaxRuleDocumentDepth) + " levels";
    case vulfix::ParseStatus::kRootNotObject:
      return "the root is not an object";
    case vulfix::ParseStatus::kTooLarge:
      return "the document is longer than " + std::to_string(vulfix::kMaxRuleDocumentBytes) +
             " bytes, the most the parser can read";
    case vulfix::ParseStatus::kNumberTooLong:
      return "a number longer than " + std::to_string(vulfix::kMaxNumberLength) +
             " characters, the most the parser can read";
    case vulfix::ParseStatus::kOk:
      break;
  }
  return "accepted";
}

}  // namespace

std::string DescribeRejection(const std::string& strText, const vulfix::ParseOutcome& outcome) {
  if (outcome.eStatus == vulfix::ParseStatus::kTooLarge) {
    return RejectionReason(outcome);  // no place in the text to point at
  }
  // Clamped so that the line count below stays inside the text.
  std::size_t nOffset = std::min(outcome.nOffset, strText.size());
  if (outcome.eStatus == vulfix::ParseStatus::kRootNotObject) {
    // Point at the root itself, past any byte-order-mark bytes and whitespace.
    nOffset = std::min(strText.find_first_not_of("\xEF\xBB\xBF \t\r\n"), strText.size());
  }
  std::size_t nLine = 1;
  std::size_t nLineStart = 0;
  for (std::size_t i = 0; i < nOffset; ++i) {
    if (strText[i] == '\n') {
      ++nLine;
      nLineStart = i + 1;
    }
  }
  return "line " + std::to_string(nLine) + ", column " + std::to_string(nOffset - nLineStart + 1) +
         ": " + RejectionReason(outcome);
}

vulfix::ParseOutcome CheckRuleDocument(const std::string& strText, RuleReport& report) {
  // Cleared before parsing, since the collector writes skipped members straight into the report.
  // After a rejection nRules and the overlap lists remain empty.
  report = RuleReport();
  CKeyCollector collector(report);
  const vulfix::ParseOutcome outcome = vulfix::ParseRuleDocument(strText, collector);
  if (!outcome) {
    return outcome;
  }
  const std::vector<std::string>& vecKeys = collector.Keys();
  report.nRules = vecKeys.size();
  const CKeyAutomaton automaton(vecKeys);
  for (std::size_t i = 0; i < vecKeys.size(); ++i) {
    std::uint32_t nDuplicateOf;
    std::uint32_t nShadowedBy;
    automaton.Classify(vecKeys[i], static_cast<std::uint32_t>(i), nDuplicateOf, nShadowedBy);
    // Duplicates take precedence, so a rule is counted once. With keys "a", "ba", "ba", the third
    // also contains "a" but is listed only as a duplicate of rule 2.
    if (nDuplicateOf != CKeyAutomaton::kNone) {
      if (report.vecDuplicates.size() < RuleReport::kListed) {
        report.vecDuplicates.push_back(
            {i + 1, vecKeys[i], nDuplicateOf + 1u, vecKeys[nDuplicateOf]});
      }
      ++report.nDuplicates;
    } else if (nShadowedBy != CKeyAutomaton::kNone) {
      if (report.vecShadowed.size() < RuleReport::kListed) {
        report.vecShadowed.push_back({i + 1, vecKeys[i], nShadowedBy + 1u, vecKeys[nShadowedBy]});
      }
      ++report.nShadowed;
    }
  }
  return outcome;
}

std::size_t CountRules(const std::string& strText) {
  class CCounter final : public vulfix::IRuleSink {
   public:
    void OnRule(const std::string& /*strKey*/, std::string_view /*strRule*/) override {
      ++m_nRules;
    }
    std::size_t m_nRules = 0;
  } counter;
  // The parse runs before the count is read, and a rejection discards whatever was counted up to
  // then.
  return vulfix::ParseRuleDocument(strText, counter) ? counter.m_nRules : 0;
}

const char* DescribeSkipReason(vulfix::SkipReason eReason) {
  switch (eReason) {
    case vulfix::SkipReason::kEmptyName:
      return "empty name";
    case vulfix::SkipReason::kEmptyValue:
      return "empty value";
    case vulfix::SkipReason::kNotString:
      return "value is not a string";
  }
  // Reached only for a value outside the cases above.
  return "skipped";
}

}  // namespace vulfix_scan
