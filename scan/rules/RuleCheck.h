// What --check finds in a rule document: skipped members, duplicate, shadowed and dormant rules.
#ifndef MORVILVULFIX_SCAN_RULES_RULECHECK_H_
#define MORVILVULFIX_SCAN_RULES_RULECHECK_H_

#include <cstddef>
#include <string>
#include <vector>

#include "RuleDocument.h"
#include "rules/RuleIndex.h"

namespace vulfix_scan {

// The findings of --check. Each list holds at most kListed entries; the totals count them all.
struct RuleReport {
  static constexpr std::size_t kListed = 20;

  struct Finding {
    std::string strKey;
    RulePlace place;
    std::string strEarlierKey;  // duplicates and shadowed rules: the earlier rule that wins
    RulePlace earlierPlace;
    vulfix::SkipReason eReason = vulfix::SkipReason::kEmptyName;  // skipped members
    std::string strWhy{};  // suspect keys; unmet keys: what would have them met, if anything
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
  // A key that cannot mean what its writer meant (KeyFaults()): one finding a key, whatever it
  // holds.
  Findings suspect;
  // With roots to check against (--check RULES DIR...): a key with a file name that ends none of
  // the paths a scan of the roots would ask about, so that it fires on none of them.
  bool bRoots = false;
  Findings unmet;

  bool Clean() const {
    return skipped.nCount + duplicates.nCount + shadowed.nCount + dormant.nCount + suspect.nCount +
               unmet.nCount ==
           0;
  }
};

// What in `strKey` no path can hold as its writer meant, in a few words ("holds '//', which no
// path walked has; holds '*': a key is plain text, not a glob"), or "" when nothing. Upper case
// counts only with `bOthersLowerCase`: the document's other keys with letters have none.
std::string KeyFaults(const std::string& strKey, bool bOthersLowerCase);

// A rule's key with a file name, and where it stands, for a check against a tree.
struct KeyToFind {
  std::string strKey;
  std::string strFileName;
  RulePlace place;
};
// The keys of the rules of the accepted document `strText` that have a file name and are not
// suspect already (a key is told once), in order.
std::vector<KeyToFind> KeysToFind(const std::string& strText);

// Parses `strText` with the plug-in's parse routine and, when it is accepted, fills `report`.
// Runs in time linear in the total length of the keys, plus the matches it lists.
vulfix::ParseOutcome CheckRuleDocument(const std::string& strText, RuleReport& report);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_RULECHECK_H_
