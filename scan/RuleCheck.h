// What vulfix-scan says about a rule document: why it was rejected, and what --check finds.
#ifndef MORVILVULFIX_SCAN_RULECHECK_H_
#define MORVILVULFIX_SCAN_RULECHECK_H_

#include <cstddef>
#include <string>
#include <vector>

#include "RuleDocument.h"

namespace vulfix_scan {

// "line L, column C: MESSAGE" for a rejected document (a document too long to read has no place:
// just the message), with lines and columns counted from 1 in
// bytes, and RapidJSON's English message for a syntax error.
std::string DescribeRejection(const std::string& strText, const vulfix::ParseOutcome& outcome);

// The findings of --check. Rule numbers count the rules the plug-in keeps, from 1, in document
// order. Each list holds at most kListed entries; the totals count them all.
struct RuleReport {
  static constexpr std::size_t kListed = 20;

  struct Skipped {
    std::string strKey;
    vulfix::SkipReason eReason;
  };
  struct Overlap {
    std::size_t nRule;  // the rule that can never win
    std::string strKey;
    std::size_t nEarlier;  // the earlier rule whose key is contained in (or equal to) its key
    std::string strEarlierKey;
  };

  std::size_t nRules = 0;
  std::size_t nSkipped = 0;
  std::vector<Skipped> vecSkipped;
  // A rule whose key equals an earlier rule's key.
  std::size_t nDuplicates = 0;
  std::vector<Overlap> vecDuplicates;
  // A rule whose key contains an earlier, different key: every path that contains its key
  // reaches the earlier rule first.
  std::size_t nShadowed = 0;
  std::vector<Overlap> vecShadowed;
};

// Parses `strText` with the plug-in's parse routine and, when it is accepted, fills `report`.
// Runs in time linear in the total length of the keys, plus the matches it lists.
vulfix::ParseOutcome CheckRuleDocument(const std::string& strText, RuleReport& report);

// The number of rules the plug-in keeps from `strText`, 0 when it rejects the text.
std::size_t CountRules(const std::string& strText);

// "empty name", "empty value" or "value is not a string".
const char* DescribeSkipReason(vulfix::SkipReason eReason);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULECHECK_H_
