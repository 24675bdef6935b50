// What vulfix-scan reads of a rule document itself: each rule with its place, and what --check
// and --explain find in them.
#ifndef MORVILVULFIX_SCAN_RULES_RULECHECK_H_
#define MORVILVULFIX_SCAN_RULES_RULECHECK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "RuleDocument.h"
#include "rules/KeySearch.h"

namespace vulfix_scan {

// Where and why a document was rejected: lines and columns counted from 1 in bytes (0 for a
// document too long to read, which has no place), and RapidJSON's English message for a syntax
// error.
struct Rejection {
  std::size_t nLine = 0;
  std::size_t nColumn = 0;
  std::string strMessage;
};
Rejection PlaceRejection(const std::string& strText, const vulfix::ParseOutcome& outcome);

// "line L, column C: MESSAGE", or the message alone where there is no place.
std::string DescribeRejection(const Rejection& rejection);
std::string DescribeRejection(const std::string& strText, const vulfix::ParseOutcome& outcome);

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

  // Reads `strText`, which must outlive the index. Returns the parse routine's verdict; on a
  // rejection the index is empty.
  vulfix::ParseOutcome Read(const std::string& strText);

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

// The paths the plug-in may find a rule for, with a rule document: those whose file name is the
// file name of a rule's key (taken with the host's CFileInfo, as the plug-in takes it) and in
// which some rule's key occurs (CKeySearch). The plug-in answers "no rule" for any other path, so
// a host holding the filter may leave that question out. Immutable once made: any thread may read
// it.
//
// It holds one copy of the keys, one after the other in document order; the file names are a flat
// hash table of places in that copy (a name is the end of its key), so that a million names cost
// two allocations, not a million.
class CNameFilter {
 public:
  // The filter for `strText`, read with the plug-in's parse routine; null when the routine
  // rejects the text. Without `bSearchKeys` the keys are not searched: the filter then passes
  // every path whose file name passes, until WithKeySearch() adds the search for Keys().
  static std::shared_ptr<const CNameFilter> FromDocument(const std::string& strText,
                                                         bool bSearchKeys = true);
  // The same from a document already read into `index`, which the routine accepted.
  static std::shared_ptr<const CNameFilter> FromIndex(const CRuleIndex& index,
                                                      bool bSearchKeys = true);
  // `pNames`, made without its key search, with the search for `vecKeys` (its document's): the
  // same names, shared, not copied.
  // Null when `*pGiveUp` was set before the search was made.
  static std::shared_ptr<const CNameFilter> WithKeySearch(
      const std::shared_ptr<const CNameFilter>& pNames, std::vector<std::string_view> vecKeys,
      const std::atomic<bool>* pGiveUp = nullptr);
  // What passes while either document may be in force: exactly the paths either passes. The two
  // are shared, not copied.
  static std::shared_ptr<const CNameFilter> Union(
      const std::shared_ptr<const CNameFilter>& pFirst,
      const std::shared_ptr<const CNameFilter>& pSecond);

  // Whether the plug-in may find a rule for `strPath`: its file name passes and a key occurs.
  bool Passes(const std::string& strPath) const;
  // Whether it searches the keys (or, for a union, every part does); false for a filter made
  // without its search.
  bool SearchesKeys() const;
  // The two tests apart, for --explain.
  bool NamePasses(const std::string& strPath) const;
  bool KeyOccursIn(const std::string& strPath) const;
  // How many file names pass (for a union, those of its first part).
  std::size_t Size() const;
  // The memory the key search holds.
  std::size_t KeySearchBytes() const;
  // How many rules the plug-in keeps from the document it was made from; with Union(), the
  // first's.
  std::size_t Rules() const { return m_nRules; }
  // The rules' keys in document order, viewing the filter's copy: valid while it lives.
  std::vector<std::string_view> Keys() const;

 private:
  // A run of bytes in m_strKeys.
  struct Span {
    std::uint32_t nOffset;
    std::uint32_t nLength;
  };
  // m_vecNames' free slots; no span starts there, as the keys come from a text shorter than it.
  static constexpr std::uint32_t kFree = 0xFFFFFFFFu;

  // Adds a rule's key and its file name, as CFileInfo gives it.
  void AddRule(const std::string& strKey, const std::string& strName);
  // Fills the name table and its bits from the names added, and lets the list of them go.
  void IndexNames();
  bool HasName(std::string_view name) const;
  std::string_view View(Span span) const { return {m_strKeys.data() + span.nOffset, span.nLength}; }

  std::string m_strKeys;         // the keys in document order; a name not at its key's end after it
  std::vector<Span> m_vecKeys;   // each rule's key
  std::vector<Span> m_vecAdded;  // each rule's file name, while the filter is being made
  std::vector<Span> m_vecNames;  // open addressing, a power of two long, at most half full
  std::size_t m_nNames = 0;
  std::size_t m_nRules = 0;
  std::shared_ptr<const CKeySearch> m_pKeySearch;  // the keys of the document; null: not searched
  // Made by WithKeySearch(): the filter whose names these are; the members above are then empty.
  std::shared_ptr<const CNameFilter> m_pNamesOf;
  // For a union: the filters of the documents, each of which the union passes; it holds nothing
  // else of its own but the first's count of rules.
  std::vector<std::shared_ptr<const CNameFilter>> m_vecParts;
  // One bit per hash value of a name, a few per name: a name whose bit is clear is in no set,
  // found in one look at a table small enough to stay in a cache, and only the rest are looked
  // up in m_vecNames.
  std::vector<std::uint64_t> m_vecBits;
  std::size_t m_nBitMask = 0;
};

// The findings of --check. Each list holds at most kListed entries; the totals count them all.
struct RuleReport {
  static constexpr std::size_t kListed = 20;

  struct Finding {
    std::string strKey;
    RulePlace place;
    std::string strEarlierKey;  // duplicates and shadowed rules: the earlier rule that wins
    RulePlace earlierPlace;
    vulfix::SkipReason eReason = vulfix::SkipReason::kEmptyName;  // skipped members
  };
  struct Findings {
    std::size_t nCount = 0;
    std::vector<Finding> vecListed;
    void Add(Finding finding);
  };

  std::size_t nRules = 0;
  Findings skipped;
  Findings duplicates;  // a rule whose key equals an earlier rule's key
  // A rule whose key contains an earlier, different key: every path that contains its key
  // reaches the earlier rule first.
  Findings shadowed;
  // A rule whose key has an empty file name (it ends in '/'): it passes no path by itself, and
  // fires only on paths whose file name another rule names.
  Findings dormant;
  bool bNoFileNames = false;  // no rule has a non-empty file name: the dormant ones never fire

  bool Clean() const {
    return skipped.nCount + duplicates.nCount + shadowed.nCount + dormant.nCount == 0;
  }
};

// Parses `strText` with the plug-in's parse routine and, when it is accepted, fills `report`.
// Runs in time linear in the total length of the keys, plus the matches it lists.
vulfix::ParseOutcome CheckRuleDocument(const std::string& strText, RuleReport& report);

// Why the plug-in rejected `strText`: DescribeRejection() of the parse routine's verdict, or
// "rejected by the plug-in" when the routine accepts it.
std::string WhyRejected(const std::string& strText);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_RULECHECK_H_
