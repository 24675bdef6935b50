// Which keys hold which others (what --check's duplicates and shadowed rules are made of), against
// the plain way: every key asked of every other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SeededRuns.h"
#include "rules/KeyContainment.h"
#include "rules/RuleCheck.h"
#include "rules/RuleIndex.h"

namespace {

using vulfix_scan::KeyHolds;

// The first key equal to each, and the first other key that occurs in it, asking each of each.
std::vector<KeyHolds> PlainHolds(const std::vector<std::string>& vecKeys) {
  std::vector<KeyHolds> vecHolds(vecKeys.size());
  for (std::size_t i = 0; i < vecKeys.size(); ++i) {
    for (std::uint32_t j = 0; j < vecKeys.size(); ++j) {
      if (vecKeys[j] == vecKeys[i]) {
        vecHolds[i].nEqual = std::min(vecHolds[i].nEqual, j);
      } else if (vecKeys[i].find(vecKeys[j]) != std::string::npos) {
        vecHolds[i].nInside = std::min(vecHolds[i].nInside, j);
      }
    }
  }
  return vecHolds;
}

void ExpectPlain(const std::vector<std::string>& vecKeys, const std::string& strWhat) {
  const std::vector<std::string_view> vecViews(vecKeys.begin(), vecKeys.end());
  const std::vector<KeyHolds> vecHolds = vulfix_scan::KeysHeld(vecViews);
  const std::vector<KeyHolds> vecPlain = PlainHolds(vecKeys);
  ASSERT_EQ(vecHolds.size(), vecKeys.size()) << strWhat;
  for (std::size_t i = 0; i < vecKeys.size(); ++i) {
    ASSERT_EQ(vecHolds[i].nEqual, vecPlain[i].nEqual)
        << strWhat << ": key " << i << " \"" << vecKeys[i] << "\"";
    ASSERT_EQ(vecHolds[i].nInside, vecPlain[i].nInside)
        << strWhat << ": key " << i << " \"" << vecKeys[i] << "\" holds \""
        << (vecPlain[i].nInside == KeyHolds::kNone ? "(none)" : vecKeys[vecPlain[i].nInside])
        << "\" first";
  }
}

// Cases that lead the search into the keys' own tails, which it keeps only as deep as a walk
// goes: a key held at the end, in the middle and at the start of longer ones, one that shares a
// prefix with another and ends inside it, keys that repeat themselves (each a failure link into
// its own tail), the empty key, bytes above 0x7F, and duplicates.
TEST(KeyContainmentTest, ChosenCasesAgreeWithThePlainWay) {
  const struct {
    const char* pszWhat;
    std::vector<std::string> vecKeys;
  } kCases[] = {
      {"one key", {"/etc/passwd"}},
      {"held at the end", {"/srv/www/site/index.php", "site/index.php", "index.php"}},
      {"held first, then the longer", {"index.php", "/srv/www/site/index.php"}},
      {"held in the middle", {"/opt/vendor1/lib/module.so", "vendor1/lib"}},
      {"a tail inside a tail",
       {"/opt/a/pkg12345/lib/x.so", "pkg12345/lib/x.so.1", "kg12345/lib/", "/lib/x"}},
      {"a prefix of another", {"/etc/nginx/", "/etc/nginx/nginx.conf", "/etc/ngin"}},
      {"repeating", {"aaaaaaaa", "aaaa", "abababab", "babab", "aab", "aaab"}},
      {"one another's rotations", {"abcde", "bcdea", "cdeab", "deabc", "eabcd", "abcdeabcde"}},
      {"the empty key", {"", "a", "", "ba"}},
      {"bytes past 0x7F", {"\xC3\xA9t\xC3\xA9/x", "\xA9t", "\xFF\xFE", "a\xFF\xFE"}},
      {"duplicates", {"/a/b", "/x/a/b", "/a/b", "a/b", "/x/a/b"}},
      {"only duplicates", {"k", "k", "k"}},
  };
  for (const auto& test : kCases) {
    ExpectPlain(test.vecKeys, test.pszWhat);
  }
}

// Seeded documents of keys from few bytes, so that keys hold one another often and in every way:
// short keys alone, and long ones with long tails of their own that others are cut from (at any
// offset, of any length), or are grown from, or repeat.
TEST(KeyContainmentTest, SeededKeysAgreeWithThePlainWay) {
  const int nRuns = vulfix_testkit::SeededRuns(300);
  for (int nRun = 0; nRun < nRuns; ++nRun) {
    std::mt19937 random(static_cast<unsigned>(nRun) * 2654435761u + 7);
    const std::string strBytes = nRun % 3 == 0 ? "ab" : nRun % 3 == 1 ? "ab/." : "abcd/.x\xFF";
    const auto textOf = [&](std::size_t nLength) {
      std::string strText;
      for (std::size_t n = 0; n < nLength; ++n) {
        strText += strBytes[random() % strBytes.size()];
      }
      return strText;
    };
    std::vector<std::string> vecKeys;
    const std::size_t nKeys = 1 + random() % 120;
    const std::size_t nLongest = nRun % 2 == 0 ? 6 : 80;
    while (vecKeys.size() < nKeys) {
      const auto nHow = vecKeys.empty() ? 0 : random() % 5;
      const std::string& strOther =
          vecKeys.empty() ? std::string() : vecKeys[random() % vecKeys.size()];
      if (nHow == 0) {
        vecKeys.push_back(textOf(1 + random() % nLongest));
      } else if (nHow == 1 && !strOther.empty()) {  // cut from another, anywhere
        const std::size_t nAt = random() % strOther.size();
        vecKeys.push_back(strOther.substr(nAt, 1 + random() % (strOther.size() - nAt)));
      } else if (nHow == 2) {  // another, grown at either end
        vecKeys.push_back(textOf(random() % 4) + strOther + textOf(random() % 4));
      } else if (nHow == 3 && !strOther.empty()) {  // another, repeated
        vecKeys.push_back(strOther + strOther.substr(0, random() % strOther.size()));
      } else {
        vecKeys.push_back(strOther);
      }
    }
    ExpectPlain(vecKeys, "run " + std::to_string(nRun));
    if (HasFatalFailure()) {
      return;
    }
  }
}

// The same asked another plain way, for lists too long to ask each key of each: every piece of
// every key looked up among all the keys.
std::vector<KeyHolds> PiecewiseHolds(const std::vector<std::string>& vecKeys) {
  std::unordered_map<std::string, std::uint32_t> first;
  for (std::uint32_t j = 0; j < vecKeys.size(); ++j) {
    first.emplace(vecKeys[j], j);
  }
  std::vector<KeyHolds> vecHolds(vecKeys.size());
  for (std::size_t i = 0; i < vecKeys.size(); ++i) {
    const std::string& strKey = vecKeys[i];
    vecHolds[i].nEqual = first.at(strKey);
    for (std::size_t nAt = 0; nAt < strKey.size(); ++nAt) {
      for (std::size_t nLength = 1; nAt + nLength <= strKey.size(); ++nLength) {
        if (nLength == strKey.size()) {
          continue;  // the key itself
        }
        const auto it = first.find(strKey.substr(nAt, nLength));
        if (it != first.end()) {
          vecHolds[i].nInside = std::min(vecHolds[i].nInside, it->second);
        }
      }
    }
  }
  return vecHolds;
}

// Long seeded lists, of keys that share long beginnings (so that the sort of the keys goes many
// rounds deep, each through runs of thousands) and end at every length, many equal, many inside
// others, from few bytes or from enough that the trie's nodes near the root have many children:
// against the piecewise way.
TEST(KeyContainmentTest, LongSeededListsAgreeWithThePiecewiseWay) {
  const int nRuns = vulfix_testkit::SeededRuns(4);
  for (int nRun = 0; nRun < nRuns; ++nRun) {
    std::mt19937 random(static_cast<unsigned>(nRun) * 40503u + 11);
    const std::string strShared = nRun % 2 == 0 ? "/usr/lib/vendor/" : "";
    // Few bytes, so that keys hold one another often; or more, so that nodes have many children.
    const std::string strBytes = nRun % 4 < 2 ? "ab/\xFF" : "abcdefghij/.\xFF";
    std::vector<std::string> vecKeys;
    const std::size_t nKeys = 12000 + random() % 12000;
    while (vecKeys.size() < nKeys) {
      std::string strKey = random() % 4 == 0 ? std::string() : strShared;
      const std::size_t nLength = random() % 20;
      for (std::size_t n = 0; n < nLength; ++n) {
        strKey += strBytes[random() % strBytes.size()];
      }
      if (strKey.empty()) {
        strKey = "a";
      }
      vecKeys.push_back(strKey);
    }
    const std::vector<std::string_view> vecViews(vecKeys.begin(), vecKeys.end());
    const std::vector<KeyHolds> vecHolds = vulfix_scan::KeysHeld(vecViews);
    const std::vector<KeyHolds> vecPlain = PiecewiseHolds(vecKeys);
    for (std::size_t i = 0; i < vecKeys.size(); ++i) {
      ASSERT_EQ(vecHolds[i].nEqual, vecPlain[i].nEqual) << "run " << nRun << ": key " << i;
      ASSERT_EQ(vecHolds[i].nInside, vecPlain[i].nInside) << "run " << nRun << ": key " << i;
    }
  }
}

}  // namespace

namespace {

// --check's duplicates and shadowed rules on whole documents, against what they mean asked the
// plain way: a rule whose key equals an earlier one's is a duplicate of the first such; one whose
// key holds an earlier, different key is shadowed by the first such. Each case a document of its
// own (escapes, a skipped member, keys past the listed twenty), each finding with both places.
TEST(KeyContainmentTest, CheckFindsWhatThePlainWayFinds) {
  std::string strMany = "{";
  for (int i = 0; i < 30; ++i) {
    strMany += "\"/srv/k" + std::to_string(i % 7) + "/f\":\"r\",\n\"k" + std::to_string(i % 5) +
               "/f\":\"r\",";
  }
  strMany += "\"/end\":\"r\"}";
  const struct {
    const char* pszWhat;
    std::string strDocument;
  } kCases[] = {
      {"clean", R"({"/etc/a.conf":"A","/etc/b.conf":"B"})"},
      {"held and repeated",
       "{\"/srv/www/site/index.php\":\"1\",\n\"index.php\":\"2\",\n\"/x/index.php\":\"3\",\n"
       "\"index.php\":\"4\",\n\"/srv/www/site/index.php\":\"5\"}"},
      {"escaped keys",
       R"({"/a/\"q\"":"1","\/a\/\u0022q\u0022/x":"2","\u00e9":"3","x\u00e9y":"4"})"},
      {"a skipped member between", R"({"/a/b":"1","":"x","/c/a/b":"2","/n":3,"/a/b":"4"})"},
      {"more than are listed", strMany},
  };
  for (const auto& test : kCases) {
    vulfix_scan::RuleReport report;
    ASSERT_TRUE(vulfix_scan::CheckRuleDocument(test.strDocument, report)) << test.pszWhat;
    vulfix_scan::CRuleIndex index;
    ASSERT_TRUE(index.Read(test.strDocument)) << test.pszWhat;
    const auto& vecRules = index.Rules();
    std::vector<std::string> vecKeys;
    for (const auto& rule : vecRules) {
      vecKeys.push_back(rule.strKey);
    }
    const std::vector<KeyHolds> vecPlain = PlainHolds(vecKeys);
    vulfix_scan::RuleReport::Findings duplicates;
    vulfix_scan::RuleReport::Findings shadowed;
    for (std::size_t i = 0; i < vecRules.size(); ++i) {
      const auto place = index.PlaceOf(vecRules[i].nOffset);
      if (vecPlain[i].nEqual < i) {
        const auto& earlier = vecRules[vecPlain[i].nEqual];
        duplicates.Add({vecKeys[i], place, earlier.strKey, index.PlaceOf(earlier.nOffset)});
      } else if (vecPlain[i].nInside < i) {
        const auto& earlier = vecRules[vecPlain[i].nInside];
        shadowed.Add({vecKeys[i], place, earlier.strKey, index.PlaceOf(earlier.nOffset)});
      }
    }
    const auto expectSame = [&](const vulfix_scan::RuleReport::Findings& found,
                                const vulfix_scan::RuleReport::Findings& plain,
                                const char* pszKind) {
      ASSERT_EQ(found.nCount, plain.nCount) << test.pszWhat << ": " << pszKind;
      ASSERT_EQ(found.vecListed.size(), plain.vecListed.size()) << test.pszWhat << ": " << pszKind;
      for (std::size_t n = 0; n < plain.vecListed.size(); ++n) {
        const auto& a = found.vecListed[n];
        const auto& b = plain.vecListed[n];
        EXPECT_EQ(a.strKey, b.strKey) << test.pszWhat << ": " << pszKind << " " << n;
        EXPECT_EQ(a.strEarlierKey, b.strEarlierKey) << test.pszWhat << ": " << pszKind << " " << n;
        EXPECT_EQ(a.place.nLine, b.place.nLine) << test.pszWhat << ": " << pszKind << " " << n;
        EXPECT_EQ(a.place.nColumn, b.place.nColumn) << test.pszWhat << ": " << pszKind << " " << n;
        EXPECT_EQ(a.earlierPlace.nLine, b.earlierPlace.nLine) << test.pszWhat << ": " << pszKind;
        EXPECT_EQ(a.earlierPlace.nColumn, b.earlierPlace.nColumn)
            << test.pszWhat << ": " << pszKind;
      }
    };
    expectSame(report.duplicates, duplicates, "duplicates");
    expectSame(report.shadowed, shadowed, "shadowed");
    EXPECT_EQ(report.nRules, vecRules.size()) << test.pszWhat;
  }
}

}  // namespace
