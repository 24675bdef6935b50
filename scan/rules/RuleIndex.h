// The members of a rule document as vulfix-scan reads them itself: each rule and each skipped
// member with its place.
#ifndef MORVILVULFIX_SCAN_RULES_RULEINDEX_H_
#define MORVILVULFIX_SCAN_RULES_RULEINDEX_H_

#include <cstddef>
#include <string>
#include <vector>

#include "RuleDocument.h"

namespace vulfix_scan {

// "empty name", "empty value" or "value is not a string".
const char* DescribeSkipReason(vulfix::SkipReason eReason);

// A place in the document, counted from 1 in lines and bytes.
struct RulePlace {
  std::size_t nLine = 0;
  std::size_t nColumn = 0;
};

// The members of a rule document, read with the plug-in's parse routine: the rules the plug-in
// keeps, in document order, and the members it skips, each with the place of its name.
class CRuleIndex {
 public:
  struct Member {
    std::string strKey;
    std::string strRule;      // empty for a skipped member
    std::string strFileName;  // of the key, by the host's CFileInfo, as the plug-in takes it
    std::size_t nOffset = 0;  // of the name's opening quote
    vulfix::SkipReason eReason = vulfix::SkipReason::kEmptyName;  // skipped members only
  };

  // What Read() keeps of the rules besides their keys, file names and places.
  enum class Keep {
    kAll,       // their texts, and the sorted file names that PassesFilter() searches
    kKeysOnly,  // nothing more (what --check needs): no text, and PassesFilter() is not asked
  };

  // Reads `strText`, which must outlive the index. Returns the parse routine's verdict; on a
  // rejection the index is empty.
  vulfix::ParseOutcome Read(const std::string& strText, Keep eKeep = Keep::kAll);

  const std::vector<Member>& Rules() const { return m_vecRules; }
  const std::vector<Member>& Skipped() const { return m_vecSkipped; }
  RulePlace PlaceOf(std::size_t nOffset) const;

  // The index of the first rule from `nFrom` on, in document order, whose key occurs in
  // `strPath` (byte-wise, as the host's CStringUtil finds it), or Rules().size().
  std::size_t FirstContained(const std::string& strPath, std::size_t nFrom = 0) const;
  // Whether some rule's key has the file name `strFileName` (the plug-in's filter).
  bool PassesFilter(const std::string& strFileName) const;

 private:
  std::vector<Member> m_vecRules;
  std::vector<Member> m_vecSkipped;
  std::vector<std::size_t> m_vecLineStarts;
  std::vector<std::string> m_vecFileNames;  // sorted, unique
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_RULEINDEX_H_
