#include "rules/RuleCheck.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

#include <ovk/FileInfo.h>
#include <ovk/StringUtil.h>
#include <rapidjson/error/en.h>

namespace vulfix_scan {

namespace {

// Fills a CRuleIndex as the document is read.
class CIndexBuilder final : public vulfix::IRuleSink {
 public:
  CIndexBuilder(std::vector<CRuleIndex::Member>& vecRules,
                std::vector<CRuleIndex::Member>& vecSkipped)
      : m_vecRules(vecRules), m_vecSkipped(vecSkipped) {}

  void OnMemberName(std::size_t nNameStart) override { m_nOffset = nNameStart; }

  void OnRule(const std::string& strKey, std::string_view strRule) override {
    CRuleIndex::Member& member = m_vecRules.emplace_back();
    member.strKey = strKey;
    member.strRule = strRule;
    member.strFileName = ovk::CFileInfo(strKey).fileName();
    member.nOffset = m_nOffset;
  }

  void OnSkipped(const std::string& strKey, vulfix::SkipReason eReason) override {
    CRuleIndex::Member& member = m_vecSkipped.emplace_back();
    member.strKey = strKey;
    member.nOffset = m_nOffset;
    member.eReason = eReason;
  }

 private:
  std::vector<CRuleIndex::Member>& m_vecRules;
  std::vector<CRuleIndex::Member>& m_vecSkipped;
  std::size_t m_nOffset = 0;
};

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

Rejection PlaceRejection(const std::string& strText, const vulfix::ParseOutcome& outcome) {
  Rejection rejection;
  rejection.strMessage = RejectionReason(outcome);
  // Said as vulfix-scan says everything: no full stop at the end.
  while (!rejection.strMessage.empty() && rejection.strMessage.back() == '.') {
    rejection.strMessage.pop_back();
  }
  if (outcome.eStatus == vulfix::ParseStatus::kTooLarge ||
      (outcome.eStatus == vulfix::ParseStatus::kSyntaxError &&
       outcome.eCode == rapidjson::kParseErrorDocumentEmpty)) {
    return rejection;  // no place in the text to point at: it is empty, or blank throughout
  }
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
  rejection.nLine = nLine;
  rejection.nColumn = nOffset - nLineStart + 1;
  return rejection;
}

std::string DescribeRejection(const Rejection& rejection) {
  if (rejection.nLine == 0) {
    return rejection.strMessage;
  }
  return "line " + std::to_string(rejection.nLine) + ", column " +
         std::to_string(rejection.nColumn) + ": " + rejection.strMessage;
}

std::string DescribeRejection(const std::string& strText, const vulfix::ParseOutcome& outcome) {
  return DescribeRejection(PlaceRejection(strText, outcome));
}

vulfix::ParseOutcome CRuleIndex::Read(const std::string& strText) {
  m_vecRules.clear();
  m_vecSkipped.clear();
  m_vecLineStarts.assign(1, 0);
  m_vecFileNames.clear();
  CIndexBuilder builder(m_vecRules, m_vecSkipped);
  const vulfix::ParseOutcome outcome = vulfix::ParseRuleDocument(strText, builder);
  if (!outcome) {
    m_vecRules.clear();
    m_vecSkipped.clear();
    return outcome;
  }
  for (std::size_t i = strText.find('\n'); i != std::string::npos; i = strText.find('\n', i + 1)) {
    m_vecLineStarts.push_back(i + 1);
  }
  for (const Member& rule : m_vecRules) {
    m_vecFileNames.push_back(rule.strFileName);
  }
  std::sort(m_vecFileNames.begin(), m_vecFileNames.end());
  m_vecFileNames.erase(std::unique(m_vecFileNames.begin(), m_vecFileNames.end()),
                       m_vecFileNames.end());
  return outcome;
}

RulePlace CRuleIndex::PlaceOf(std::size_t nOffset) const {
  const auto it = std::upper_bound(m_vecLineStarts.begin(), m_vecLineStarts.end(), nOffset);
  const std::size_t nLine = static_cast<std::size_t>(it - m_vecLineStarts.begin());
  return {nLine, nOffset - m_vecLineStarts[nLine - 1] + 1};
}

std::size_t CRuleIndex::FirstContained(const std::string& strPath, std::size_t nFrom) const {
  for (std::size_t i = nFrom; i < m_vecRules.size(); ++i) {
    if (ovk::CStringUtil::stringContains(strPath, m_vecRules[i].strKey)) {
      return i;
    }
  }
  return m_vecRules.size();
}

bool CRuleIndex::PassesFilter(const std::string& strFileName) const {
  return std::binary_search(m_vecFileNames.begin(), m_vecFileNames.end(), strFileName);
}

std::shared_ptr<const CNameFilter> CNameFilter::FromDocument(const std::string& strText,
                                                             bool bSearchKeys) {
  class CNames final : public vulfix::IRuleSink {
   public:
    explicit CNames(CNameFilter& filter) : m_filter(filter) {}
    void OnRule(const std::string& strKey, std::string_view) override {
      m_filter.AddRule(strKey, ovk::CFileInfo(strKey).fileName());
    }

   private:
    CNameFilter& m_filter;
  };
  auto pFilter = std::make_shared<CNameFilter>();
  // The keys are no longer than the text: room for them all is set aside once, and only the
  // pages they are written to are ever touched; the copy is cut to size when it is complete.
  pFilter->m_strKeys.reserve(strText.size());
  CNames names(*pFilter);
  if (!vulfix::ParseRuleDocument(strText, names)) {
    return nullptr;
  }
  pFilter->m_strKeys.shrink_to_fit();
  pFilter->IndexNames();
  if (bSearchKeys) {
    pFilter->m_pKeySearch = std::make_shared<const CKeySearch>(pFilter->Keys());
  }
  return pFilter;
}

std::shared_ptr<const CNameFilter> CNameFilter::WithKeySearch(
    const std::shared_ptr<const CNameFilter>& pNames, std::vector<std::string_view> vecKeys,
    const std::atomic<bool>* pGiveUp) {
  auto pSearch = std::make_shared<const CKeySearch>(std::move(vecKeys), pGiveUp);
  if (pSearch->GaveUp()) {
    return nullptr;
  }
  auto pFilter = std::make_shared<CNameFilter>();
  pFilter->m_pNamesOf = pNames->m_pNamesOf != nullptr ? pNames->m_pNamesOf : pNames;
  pFilter->m_nRules = pNames->m_nRules;
  pFilter->m_pKeySearch = std::move(pSearch);
  return pFilter;
}

std::shared_ptr<const CNameFilter> CNameFilter::FromIndex(const CRuleIndex& index,
                                                          bool bSearchKeys) {
  auto pFilter = std::make_shared<CNameFilter>();
  std::size_t nBytes = 0;
  for (const CRuleIndex::Member& rule : index.Rules()) {
    nBytes += rule.strKey.size();
  }
  pFilter->m_strKeys.reserve(nBytes);
  for (const CRuleIndex::Member& rule : index.Rules()) {
    pFilter->AddRule(rule.strKey, rule.strFileName);  // the name the index took with CFileInfo
  }
  pFilter->IndexNames();
  if (bSearchKeys) {
    pFilter->m_pKeySearch = std::make_shared<const CKeySearch>(pFilter->Keys());
  }
  return pFilter;
}

std::shared_ptr<const CNameFilter> CNameFilter::Union(
    const std::shared_ptr<const CNameFilter>& pFirst,
    const std::shared_ptr<const CNameFilter>& pSecond) {
  auto pFilter = std::make_shared<CNameFilter>();
  pFilter->m_nRules = pFirst->m_nRules;
  for (const auto& pSide : {pFirst, pSecond}) {
    if (pSide->m_vecParts.empty()) {
      pFilter->m_vecParts.push_back(pSide);
    } else {
      pFilter->m_vecParts.insert(pFilter->m_vecParts.end(), pSide->m_vecParts.begin(),
                                 pSide->m_vecParts.end());
    }
  }
  return pFilter;
}

void CNameFilter::AddRule(const std::string& strKey, const std::string& strName) {
  const auto nKey = static_cast<std::uint32_t>(m_strKeys.size());
  m_strKeys += strKey;
  m_vecKeys.push_back({nKey, static_cast<std::uint32_t>(strKey.size())});
  // The host's file name is the key's last component, so it is viewed where it stands; any
  // other is kept after the key.
  std::uint32_t nName = nKey + static_cast<std::uint32_t>(strKey.size() - strName.size());
  if (strName.size() > strKey.size() ||
      strKey.compare(strKey.size() - strName.size(), strName.size(), strName) != 0) {
    nName = static_cast<std::uint32_t>(m_strKeys.size());
    m_strKeys += strName;
  }
  m_vecAdded.push_back({nName, static_cast<std::uint32_t>(strName.size())});
  ++m_nRules;
}

namespace {

// Where a name's search in the table begins: bits of its hash other than those of its bit.
std::size_t FirstSlot(std::size_t nHash, std::size_t nMask) {
  return ((nHash >> 32) ^ (nHash * 0x9E3779B97F4A7C15ull >> 40)) & nMask;
}

}  // namespace

void CNameFilter::IndexNames() {
  std::size_t nSlots = 16;
  while (nSlots < 2 * m_vecAdded.size()) {
    nSlots *= 2;
  }
  std::size_t nBits = 1024;
  while (nBits < 16 * m_vecAdded.size() && nBits < (std::size_t{1} << 30)) {
    nBits *= 2;
  }
  // Many rules may share few names: the table is made once for the rules, then once more, smaller,
  // for the names found if they are far fewer.
  for (;;) {
    m_vecNames.assign(nSlots, Span{kFree, 0});
    m_nNames = 0;
    const std::size_t nMask = nSlots - 1;
    for (const Span name : m_vecAdded) {
      const std::string_view text = View(name);
      for (std::size_t n = FirstSlot(std::hash<std::string_view>()(text), nMask);;
           n = (n + 1) & nMask) {
        if (m_vecNames[n].nOffset == kFree) {
          m_vecNames[n] = name;
          ++m_nNames;
          break;
        }
        if (View(m_vecNames[n]) == text) {
          break;
        }
      }
    }
    if (nSlots <= 16 || 8 * m_nNames > nSlots) {
      break;
    }
    while (nSlots > 16 && nSlots / 2 >= 2 * m_nNames) {
      nSlots /= 2;
    }
    while (nBits > 1024 && nBits / 2 >= 16 * m_nNames) {
      nBits /= 2;
    }
  }
  std::vector<Span>().swap(m_vecAdded);
  m_nBitMask = nBits - 1;
  m_vecBits.assign(nBits / 64, 0);
  for (const Span name : m_vecNames) {
    if (name.nOffset != kFree) {
      const std::size_t nBit = std::hash<std::string_view>()(View(name)) & m_nBitMask;
      m_vecBits[nBit / 64] |= std::uint64_t{1} << (nBit % 64);
    }
  }
}

bool CNameFilter::HasName(std::string_view name) const {
  const std::size_t nHash = std::hash<std::string_view>()(name);
  const std::size_t nBit = nHash & m_nBitMask;
  if (((m_vecBits[nBit / 64] >> (nBit % 64)) & 1) == 0) {
    return false;
  }
  const std::size_t nMask = m_vecNames.size() - 1;
  for (std::size_t n = FirstSlot(nHash, nMask);; n = (n + 1) & nMask) {
    const Span slot = m_vecNames[n];
    if (slot.nOffset == kFree) {
      return false;
    }
    if (slot.nLength == name.size() && View(slot) == name) {
      return true;
    }
  }
}

std::vector<std::string_view> CNameFilter::Keys() const {
  std::vector<std::string_view> vecKeys;
  vecKeys.reserve(m_vecKeys.size());
  for (const Span key : m_vecKeys) {
    vecKeys.push_back(View(key));
  }
  return vecKeys;
}

std::size_t CNameFilter::Size() const {
  if (!m_vecParts.empty()) {
    return m_vecParts.front()->Size();
  }
  return m_pNamesOf != nullptr ? m_pNamesOf->Size() : m_nNames;
}

bool CNameFilter::Passes(const std::string& strPath) const {
  if (!m_vecParts.empty()) {
    return std::any_of(m_vecParts.begin(), m_vecParts.end(),
                       [&](const auto& pPart) { return pPart->Passes(strPath); });
  }
  return NamePasses(strPath) && KeyOccursIn(strPath);
}

bool CNameFilter::NamePasses(const std::string& strPath) const {
  if (!m_vecParts.empty()) {
    return std::any_of(m_vecParts.begin(), m_vecParts.end(),
                       [&](const auto& pPart) { return pPart->NamePasses(strPath); });
  }
  if (m_pNamesOf != nullptr) {
    return m_pNamesOf->NamePasses(strPath);
  }
  return HasName(ovk::CFileInfo(strPath).fileName());
}

bool CNameFilter::SearchesKeys() const {
  if (!m_vecParts.empty()) {
    return std::all_of(m_vecParts.begin(), m_vecParts.end(),
                       [](const auto& pPart) { return pPart->SearchesKeys(); });
  }
  return m_pKeySearch != nullptr;
}

bool CNameFilter::KeyOccursIn(const std::string& strPath) const {
  if (!m_vecParts.empty()) {
    return std::any_of(m_vecParts.begin(), m_vecParts.end(),
                       [&](const auto& pPart) { return pPart->KeyOccursIn(strPath); });
  }
  return m_pKeySearch == nullptr || m_pKeySearch->AnyIn(strPath);
}

std::size_t CNameFilter::KeySearchBytes() const {
  return m_pKeySearch != nullptr ? m_pKeySearch->Bytes() : 0;
}

void RuleReport::Findings::Add(Finding finding) {
  if (vecListed.size() < kListed) {
    vecListed.push_back(std::move(finding));
  }
  ++nCount;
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
  }
  return outcome;
}

namespace {

// The parse routine's verdict alone, with the number of rules it keeps.
vulfix::ParseOutcome Verdict(const std::string& strText, std::size_t& nRules) {
  class CCounter final : public vulfix::IRuleSink {
   public:
    void OnRule(const std::string& /*strKey*/, std::string_view /*strRule*/) override {
      ++m_nRules;
    }
    std::size_t m_nRules = 0;
  } counter;
  const vulfix::ParseOutcome outcome = vulfix::ParseRuleDocument(strText, counter);
  nRules = outcome ? counter.m_nRules : 0;
  return outcome;
}

}  // namespace

std::string WhyRejected(const std::string& strText) {
  std::size_t nRules = 0;
  const vulfix::ParseOutcome outcome = Verdict(strText, nRules);
  return outcome ? std::string("rejected by the plug-in") : DescribeRejection(strText, outcome);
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
  return "skipped";
}

}  // namespace vulfix_scan
