// What a load changed: the paths whose answer may differ between two documents, set against a
// plain reading of how the plug-in answers (the file name among the keys' names, then the first
// key in document order that occurs in the path).
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <ovk/FileInfo.h>

#include "rules/NameFilter.h"
#include "watch/RuleChanges.h"

namespace {

using Rules = std::vector<std::pair<std::string, std::string>>;  // in document order

// Builds the JSON by hand so that the order of the rules and a key given twice both survive: {b,
// R0}, {b, N} becomes {"b":"R0","b":"N"}. Nothing is escaped, so keys and rules must hold no quote
// or backslash. No rules give "{}".
std::string DocumentOf(const Rules& rules) {
  std::string strText = "{";
  for (const auto& [strKey, strRule] : rules) {
    // A size of 1 means only the opening brace is there, so the first rule takes no comma.
    strText += (strText.size() == 1 ? "\"" : ",\"") + strKey + "\":\"" + strRule + "\"";
  }
  return strText + "}";
}

// The key that lends the file name need not be the one that answers. With x/e=R1 and d/b=R2,
// "/r/x/e/d/b" passes by the name of d/b and gets R1, as x/e comes first. With d/a.conf alone,
// "/r/q/a.conf" passes by name but holds no key, so there is no answer.
std::optional<std::string> Answer(const Rules& rules, const std::string& strPath) {
  const std::string strName = ovk::CFileInfo(strPath).fileName();
  bool bNamed = false;
  for (const auto& rule : rules) {
    bNamed = bNamed || ovk::CFileInfo(rule.first).fileName() == strName;
  }
  if (!bNamed) {
    return std::nullopt;
  }
  for (const auto& [strKey, strRule] : rules) {
    if (strPath.find(strKey) != std::string::npos) {
      return strRule;
    }
  }
  return std::nullopt;
}

// Both flags matter: the filter made without them at the end of these tests cannot be compared key
// by key.
std::shared_ptr<const vulfix_scan::CNameFilter> FilterOf(const Rules& rules) {
  return vulfix_scan::CNameFilter::FromDocument(DocumentOf(rules), true, true);
}

// Seeded: documents of keys that occur in one another and share file names, changed by rules
// added, removed, rewritten, moved and repeated. Every path whose answer differs may change; and
// a document against itself changes nothing.
TEST(RuleChangesTest, EveryPathWhoseAnswerDiffersMayChange) {
  const std::vector<std::string> vecKeys = {"a.conf", "d/a.conf", "/r/d/a.conf", "b",      "d/b",
                                            "e/d",    "x/e",      "c.txt",       "d/c.txt"};
  const std::vector<std::string> vecPaths = {
      "/r/d/a.conf", "/r/e/a.conf", "/r/x/e/d/b", "/r/d/b",      "/r/b",    "/r/x/e",
      "/r/e/d",      "/r/d/c.txt",  "/r/c.txt",   "/r/q/a.conf", "/r/d/e/d"};
  for (unsigned nSeed = 1; nSeed <= 300; ++nSeed) {
    std::mt19937 random(nSeed);
    // Gives 0 to nCount - 1. A count of 0 would divide by zero, hence the checks for an empty
    // document below.
    const auto pick = [&random](std::size_t nCount) {
      return static_cast<std::size_t>(random() % nCount);
    };
    Rules before;
    // One to six rules, drawn with repeats, so a document may hold a key twice from the start.
    for (std::size_t n = 1 + pick(6); n > 0; --n) {
      before.emplace_back(vecKeys[pick(vecKeys.size())], "R" + std::to_string(pick(3)));
    }
    Rules after = before;
    std::string strSteps;
    for (std::size_t n = pick(4); n > 0; --n) {
      switch (pick(5)) {
        case 0:
          // The + 1 lets the new rule land at the end too. "N" here and "W" below differ from R0
          // to R2, so neither can pass for a rule drawn at first.
          after.insert(after.begin() + static_cast<long>(pick(after.size() + 1)),
                       {vecKeys[pick(vecKeys.size())], "N"});
          strSteps += "added; ";
          break;
        case 1:
          if (!after.empty()) {
            // This may take the last rule, so the empty document is compared as well.
            after.erase(after.begin() + static_cast<long>(pick(after.size())));
            strSteps += "removed; ";
          }
          break;
        case 2:
          if (!after.empty()) {
            after[pick(after.size())].second = "W";
            strSteps += "rewritten; ";
          }
          break;
        case 3:
          if (after.size() > 1) {
            const std::size_t nFrom = pick(after.size());
            // A copy, since the erase would leave a reference pointing at another rule or past the
            // end.
            const auto moved = after[nFrom];
            after.erase(after.begin() + static_cast<long>(nFrom));
            after.insert(after.begin() + static_cast<long>(pick(after.size() + 1)), moved);
            strSteps += "moved; ";
          }
          break;
        default:
          if (!after.empty()) {
            // The copy goes last, behind its original, so it alters no answer until a later step
            // removes, rewrites or moves one of the two.
            after.push_back(after[pick(after.size())]);  // the same key twice
            strSteps += "repeated; ";
          }
          break;
      }
    }
    const vulfix_scan::CRuleChanges changes(FilterOf(before), FilterOf(after));
    // Two filters made apart from the same text, so finding no change has to come from their
    // content.
    const vulfix_scan::CRuleChanges none(FilterOf(after), FilterOf(after));
    // Without this, an object that says every path may change would pass the check below.
    ASSERT_TRUE(changes.KeyByKey());
    for (const std::string& strPath : vecPaths) {
      // Checked one way only: a path whose answer stays the same may still be said to change.
      if (Answer(before, strPath) != Answer(after, strPath)) {
        EXPECT_TRUE(changes.MayChange(strPath))
            << "seed " << nSeed << ": " << DocumentOf(before) << " -> " << DocumentOf(after) << " ("
            << strSteps << "), " << strPath;
      }
      EXPECT_FALSE(none.MayChange(strPath)) << DocumentOf(after) << ", " << strPath;
    }
  }
}

// What may change, and what may not, case by case.
TEST(RuleChangesTest, OnlyWhatATouchedKeyOrANameThatCameOrWentReaches) {
  const Rules base = {{"/r/a.conf", "A"}, {"b.conf", "B"}, {"d/c.txt", "C"}};
  // Some paths expected to change keep their answer: "/r/x/b.conf" gets B with or without
  // x/b.conf, which comes after b.conf. A touched key that occurs in the path is enough.
  const struct {
    const char* pszWhat;
    Rules after;
    const char* pszPath;
    bool bMayChange;
  } cases[] = {
      {"a rule rewritten",
       {{"/r/a.conf", "A2"}, {"b.conf", "B"}, {"d/c.txt", "C"}},
       "/r/a.conf",
       true},
      {"another rule rewritten",
       {{"/r/a.conf", "A2"}, {"b.conf", "B"}, {"d/c.txt", "C"}},
       "/s/d/c.txt",
       false},
      {"a key added that occurs in it",
       {{"/r/a.conf", "A"}, {"b.conf", "B"}, {"d/c.txt", "C"}, {"x/b.conf", "X"}},
       "/r/x/b.conf",
       true},
      {"a key added elsewhere",
       {{"/r/a.conf", "A"}, {"b.conf", "B"}, {"d/c.txt", "C"}, {"x/b.conf", "X"}},
       "/r/d/c.txt",
       false},
      {"its name no longer a key's", {{"/r/a.conf", "A"}, {"d/c.txt", "C"}}, "/q/b.conf", true},
      {"its name a key's now",
       {{"/r/a.conf", "A"}, {"b.conf", "B"}, {"d/c.txt", "C"}, {"zz/e.txt", "E"}},
       "/r/e.txt",
       true},
      {"the same keys in another order, none in it",
       {{"b.conf", "B"}, {"/r/a.conf", "A"}, {"d/c.txt", "C"}},
       "/d/c.txt",
       false},
      {"the same keys in another order, one in it",
       {{"b.conf", "B"}, {"/r/a.conf", "A"}, {"d/c.txt", "C"}},
       "/r/b.conf",
       true},
      {"the document as it was", base, "/r/a.conf", false},
  };
  for (const auto& test : cases) {
    const vulfix_scan::CRuleChanges changes(FilterOf(base), FilterOf(test.after));
    EXPECT_EQ(changes.MayChange(test.pszPath), test.bMayChange) << test.pszWhat;
  }
  // Without the rules of the old document (a filter made for a scan), every path may change.
  const vulfix_scan::CRuleChanges blind(vulfix_scan::CNameFilter::FromDocument(DocumentOf(base)),
                                        FilterOf(base));
  EXPECT_FALSE(blind.KeyByKey());
  // No key names this path and both documents are the same, so only the fallback can make this
  // true.
  EXPECT_TRUE(blind.MayChange("/anything"));
}

}  // namespace
