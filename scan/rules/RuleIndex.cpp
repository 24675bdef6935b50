/*
 * Reads a rule document into lists that can be searched and traced back to the text.
 * CRuleIndex::Read() hands a builder to the parse routine, which reports the members to it, then
 * notes where the lines start and, for a full read, sorts the distinct file names. PlaceOf(),
 * FirstContained() and PassesFilter() work on those lists alone, so they answer for the last
 * document read.
 */
#include "rules/RuleIndex.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <ovk/FileInfo.h>
#include <ovk/StringUtil.h>

namespace vulfix_scan {

namespace {

// Fills a CRuleIndex as the document is read.
class CIndexBuilder final : public vulfix::IRuleSink {
 public:
  CIndexBuilder(std::vector<CRuleIndex::Member>& vecRules,
                std::vector<CRuleIndex::Member>& vecSkipped, bool bTexts)
      : m_vecRules(vecRules), m_vecSkipped(vecSkipped), m_bTexts(bTexts) {}

  // Has to arrive before the same member's OnRule() or OnSkipped(): those carry no position and
  // store the one kept here.
  void OnMemberName(std::size_t nNameStart) override { m_nOffset = nNameStart; }

  void OnRule(const std::string& strKey, std::string_view strRule) override {
    CRuleIndex::Member& member = m_vecRules.emplace_back();
    member.strKey = strKey;
    if (m_bTexts) {
      member.strRule = strRule;
    }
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
  const bool m_bTexts;
  std::size_t m_nOffset = 0;
};

}  // namespace

vulfix::ParseOutcome CRuleIndex::Read(const std::string& strText, Keep eKeep) {
  m_vecRules.clear();
  m_vecSkipped.clear();
  m_vecLineStarts.assign(1, 0);
  m_vecFileNames.clear();
  CIndexBuilder builder(m_vecRules, m_vecSkipped, eKeep == Keep::kAll);
  const vulfix::ParseOutcome outcome = vulfix::ParseRuleDocument(strText, builder);
  // Members gathered before the error are dropped, so that a caller cannot take part of a rejected
  // document for its rules.
  if (!outcome) {
    m_vecRules.clear();
    m_vecSkipped.clear();
    return outcome;
  }
  for (std::size_t i = strText.find('\n'); i != std::string::npos; i = strText.find('\n', i + 1)) {
    m_vecLineStarts.push_back(i + 1);
  }
  if (eKeep == Keep::kKeysOnly) {
    return outcome;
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
  // Passing the last result plus 1 as nFrom finds the next match.
  for (std::size_t i = nFrom; i < m_vecRules.size(); ++i) {
    if (ovk::CStringUtil::stringContains(strPath, m_vecRules[i].strKey)) {
      return i;
    }
  }
  return m_vecRules.size();
}

bool CRuleIndex::PassesFilter(const std::string& strFileName) const {
  // Needs the order made by Read(). After a kKeysOnly read the list is empty, and the answer is
  // false for every name.
  return std::binary_search(m_vecFileNames.begin(), m_vecFileNames.end(), strFileName);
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
