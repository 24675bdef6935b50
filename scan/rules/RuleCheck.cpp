/*
 * Looks through the keys of an accepted rule document for rules that seem mistaken or that an
 * earlier rule hides. CheckRuleDocument() and KeysToFind() both read the text into a CRuleIndex
 * without the rules' texts, tally the case of all keys, and only then judge each key with
 * KeyFaults() against that tally. CheckRuleDocument() also has KeysHeld() compare the keys with
 * one another and sorts the results into the report's lists, while KeysToFind() returns the keys
 * that KeyFaults() says nothing about.
 */
#include "rules/RuleCheck.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "rules/KeyContainment.h"

namespace vulfix_scan {

// Past the cap a finding is counted but not stored: after 21 calls nCount is 21 and vecListed
// holds the first 20, so a total must come from nCount.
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
    // Takes the key's own share out of the tally. With "/a/x.js" and "/b/Y.js", nLettered is 2 and
    // nUpper is 1, so the answer is true for the second key and false for the first. Two keys with
    // upper case make it false for every key, and so does a key that is the only one with letters.
    return nLettered > 1 && nUpper == (HasUpperCase(strKey) ? 1u : 0u);
  }
};

}  // namespace

std::string KeyFaults(const std::string& strKey, bool bOthersLowerCase) {
  // One reason for each kind of fault, in the order tested, joined with "; ": "/../x//y" gives the
  // '//' reason and then the '..' one.
  std::vector<std::string> vecWhy;
  if (strKey.find("//") != std::string::npos) {
    vecWhy.push_back("holds '//', which no walked or normalised path does");
  }
  // A segment can stand in the middle, at the end or at the start, hence three tests. Looking for
  // "./" anywhere would also catch "a./b", whose segment is "a.".
  if (strKey.find("/./") != std::string::npos || EndsWith(strKey, "/.") ||
      strKey.compare(0, 2, "./") == 0) {
    vecWhy.push_back("holds a '.' segment, which no walked or normalised path does");
  }
  if (strKey.find("/../") != std::string::npos || EndsWith(strKey, "/..") ||
      strKey.compare(0, 3, "../") == 0) {
    vecWhy.push_back("holds a '..' segment, which no walked or normalised path does");
  }
  // Only the first such character is named: "a*b?" is reported for its '*'.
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
  if (!index.Read(strText, CRuleIndex::Keep::kKeysOnly)) {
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
  // Cleared before the parse, so that a rejected document leaves an empty report, with nothing
  // from an earlier call.
  report = RuleReport();
  CRuleIndex index;
  const vulfix::ParseOutcome outcome = index.Read(strText, CRuleIndex::Keep::kKeysOnly);
  if (!outcome) {
    return outcome;
  }
  for (const CRuleIndex::Member& member : index.Skipped()) {
    report.skipped.Add({member.strKey, index.PlaceOf(member.nOffset), {}, {}, member.eReason});
  }
  const std::vector<CRuleIndex::Member>& vecRules = index.Rules();
  report.nRules = vecRules.size();
  std::vector<KeyHolds> vecHolds;
  {
    // Views into the index's own strings, in rule order, so that entry i of vecHolds answers for
    // rule i. The index must not be read again while they are in use.
    std::vector<std::string_view> vecKeys;
    vecKeys.reserve(vecRules.size());
    for (const CRuleIndex::Member& rule : vecRules) {
      vecKeys.push_back(rule.strKey);
    }
    vecHolds = KeysHeld(vecKeys);
  }
  // Stays true until a rule with a file name is met, and so also for a document without rules.
  report.bNoFileNames = true;
  const CaseCounts counts(vecRules);
  // With the keys "/a", "/b/a" and "/a", the second is shadowed by the first, and the third is a
  // duplicate of it. A duplicate is not listed as shadowed too.
  for (std::size_t i = 0; i < vecRules.size(); ++i) {
    const CRuleIndex::Member& rule = vecRules[i];
    // Found by a search of the lines, so only for a rule with something to say of it.
    const auto place = [&index, &rule] { return index.PlaceOf(rule.nOffset); };
    // An equal key before it wins; else the first key it holds, when that one comes before it.
    if (const std::uint32_t nEqual = vecHolds[i].nEqual; nEqual < i) {
      const CRuleIndex::Member& earlier = vecRules[nEqual];
      report.duplicates.Add({rule.strKey, place(), earlier.strKey, index.PlaceOf(earlier.nOffset)});
    } else if (const std::uint32_t nInside = vecHolds[i].nInside; nInside < i) {
      const CRuleIndex::Member& earlier = vecRules[nInside];
      report.shadowed.Add({rule.strKey, place(), earlier.strKey, index.PlaceOf(earlier.nOffset)});
    }
    // This test and the next do not depend on the one above: a duplicate key that ends in '/' is
    // listed as dormant as well, and may also be suspect.
    if (rule.strFileName.empty()) {
      report.dormant.Add({rule.strKey, place(), {}, {}});
    } else {
      report.bNoFileNames = false;
    }
    if (std::string strWhy = KeyFaults(rule.strKey, counts.OthersLowerCase(rule.strKey));
        !strWhy.empty()) {
      RuleReport::Finding finding{rule.strKey, place(), {}, {}};
      finding.strWhy = std::move(strWhy);
      report.suspect.Add(std::move(finding));
    }
  }
  return outcome;
}

}  // namespace vulfix_scan
