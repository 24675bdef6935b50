// Loading rule documents and matching paths against them, through the interface.
#include <gtest/gtest.h>

#include <new>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace {

using vulfix_test::PluginTest;
using namespace std::string_literals;

// A rule loaded before every case: a rejected document must leave it in force, an accepted one
// must replace it.
const char kEarlierRules[] = R"({"/earlier/keep.cfg":"EARLIER"})";

struct LoadCase {
  const char* pszName;
  std::string strDocument;
  int nResult;
  // Paths and the rule text each must get afterwards ("<none>" for no match).
  std::vector<std::pair<std::string, std::string>> vecProbes;
};

std::string Nested(const std::string& strOpen, const std::string& strClose, int nLevels) {
  std::string strText;
  for (int i = 0; i < nLevels; ++i) {
    strText += strOpen;
  }
  for (int i = 0; i < nLevels; ++i) {
    strText += strClose;
  }
  return strText;
}

const std::vector<LoadCase>& LoadCases() {
  static const std::vector<LoadCase> kCases = {
      // Accepted documents and what they hold.
      {"EmptyObject", "{}", 1, {{"/x/y", "<none>"}}},
      {"Plain",
       R"({"/etc/a.conf":"R1","lib/b.so":"R2"})",
       1,
       {{"/etc/a.conf", "R1"}, {"/usr/lib/b.so", "R2"}, {"/etc/b.conf", "<none>"}}},
      {"WhitespaceAround", " \t\r\n{ \"/a/x\" : \"R\" } \n\t", 1, {{"/a/x", "R"}}},
      {"OnlyEmptyValue", R"({"/a/x":""})", 1, {{"/a/x", "<none>"}}},
      {"EmptyNameSkipped", R"({"":"R","/a/x":"R2"})", 1, {{"/a/x", "R2"}, {"/", "<none>"}}},
      {"DuplicateNamesFirstWins", R"({"/d/x":"first","/d/x":"second"})", 1, {{"/d/x", "first"}}},
      {"SameFileNameTwoDirectories",
       R"({"/a/x":"A","/b/x":"B"})",
       1,
       {{"/a/x", "A"}, {"/b/x", "B"}, {"/c/x", "<none>"}}},
      {"ByteOrderMark", "\xEF\xBB\xBF{\"/a/x\":\"R\"}", 1, {{"/a/x", "R"}}},
      {"StrayByteOrderMarkBytes", "\xBB\xBF{\"/a/x\":\"R\"}", 1, {{"/a/x", "R"}}},
      {"NulAfterDocument", "{\"/a/x\":\"R\"}\0 garbage"s, 1, {{"/a/x", "R"}}},
      {"EscapedNulEndsNameAndValue",
       R"({"/a/x\u0000zz":"R\u0000tail","/b/y":"\u0000"})",
       1,
       {{"/a/x", "R"}, {"/a/xzz", "<none>"}, {"/b/y", "<none>"}}},
      {"EscapesDecoded",
       R"({"\/a\/x\u00e9":"tab\there \"q\" \\"})",
       1,
       {{"/a/x\xC3\xA9", "tab\there \"q\" \\"}}},
      {"SurrogatePair", R"({"/e/\ud83d\ude00":"R"})", 1, {{"/e/\xF0\x9F\x98\x80", "R"}}},
      {"LoneLowSurrogate", R"({"/e/\udc00":"R"})", 1, {{"/e/\xED\xB0\x80", "R"}}},
      {"InvalidUtf8PassesThrough", "{\"/a/\xFF\xFE\":\"\xC0\"}", 1, {{"/a/\xFF\xFE", "\xC0"}}},
      {"NonStringValuesSkipped",
       R"({"/a/n":1,"/a/f":-0.5e3,"/a/t":true,"/a/z":null,"/a/o":{"k":"v"},"/a/l":["v",1,true,null,[]],"/a/x":"R"})",
       1,
       {{"/a/x", "R"}, {"/a/n", "<none>"}, {"/a/o", "<none>"}, {"/a/l", "<none>"}}},
      {"HugeNegativeExponentNeverConverted",
       R"({"/a/n":1.00000000001e-2147483638,"/a/x":"R"})",
       1,
       {{"/a/x", "R"}}},
      {"NestedToTheBound",
       "{\"/a/x\":\"R\",\"n\":" + Nested("[", "]", 63) + "}",
       1,
       {{"/a/x", "R"}}},
      // Rejected documents: the earlier rules stay in force.
      {"Null", "null", 0, {}},
      {"Empty", "", 0, {}},
      {"Blanks", " \n\t\r ", 0, {}},
      {"LeadingNul", "\0{\"/a/x\":\"R\"}"s, 0, {}},
      {"NulInside", "{\"/a/x\"\0:\"R\"}"s, 0, {}},
      {"TrailingGarbage", R"({"/a/x":"R"} x)", 0, {}},
      {"TwoRoots", R"({"/a/x":"R"}{})", 0, {}},
      {"Truncated", R"({"/a/x":"R")", 0, {}},
      {"Comment", R"({"/a/x":"R" /* c */})", 0, {}},
      {"TrailingComma", R"({"/a/x":"R",})", 0, {}},
      {"SingleQuotes", R"({'/a/x':'R'})", 0, {}},
      {"NaN", R"({"/a/x":NaN})", 0, {}},
      {"Infinity", R"({"/a/x":Infinity})", 0, {}},
      {"ControlCharacterInString", "{\"/a/x\":\"a\tb\"}", 0, {}},
      {"UnknownEscape", R"({"/a/x":"\x41"})", 0, {}},
      {"LoneHighSurrogate", R"({"/a/x":"\ud83d"})", 0, {}},
      {"NumberTooBig", R"({"/a/x":"R","n":1e400})", 0, {}},
      {"RootArray", R"([{"/a/x":"R"}])", 0, {}},
      {"RootString", R"("/a/x")", 0, {}},
      {"RootNumber", "12", 0, {}},
      {"RootTrue", "true", 0, {}},
      {"RootFalse", "false", 0, {}},
      {"NestedPastTheBound", "{\"/a/x\":\"R\",\"n\":" + Nested("[", "]", 64) + "}", 0, {}},
      {"ObjectsNestedPastTheBound",
       "{\"/a/x\":\"R\",\"n\":" + Nested("{\"k\":", "}", 64) + "}",
       0,
       {}},
  };
  return kCases;
}

void PrintTo(const LoadCase& test, std::ostream* pOut) {
  *pOut << test.pszName;
}

class LoadTableTest : public PluginTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTableTest, LoadsOrRejectsAndKeepsTheEarlierRulesOnRejection) {
  const LoadCase& test = GetParam();
  Load(kEarlierRules);
  Load(test.strDocument, test.nResult);
  EXPECT_EQ(Match("/earlier/keep.cfg"), test.nResult == 1 ? "<none>" : "EARLIER");
  for (const auto& [strPath, strRule] : test.vecProbes) {
    EXPECT_EQ(Match(strPath), strRule) << "path " << strPath;
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, LoadTableTest, ::testing::ValuesIn(LoadCases()),
                         [](const auto& testInfo) { return std::string(testInfo.param.pszName); });

// The rules every match case runs against, in this document order.
const char kMatchRules[] = R"({
  "/opt/":"R_OPT",
  "/srv/web/index.html":"R_INDEX",
  "web/index.html":"R_INDEX_SHORT",
  "/etc/app.conf":"R_CONF",
  "/home/user/Notes.txt":"R_NOTES"
})";

struct MatchCase {
  const char* pszName;
  std::string strPath;
  std::string strRule;
};

void PrintTo(const MatchCase& test, std::ostream* pOut) {
  *pOut << test.pszName;
}

class MatchTableTest : public PluginTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchTableTest, AnswersAsTheFirstContainedKeyBehindTheFileNameFilter) {
  Load(kMatchRules);
  EXPECT_EQ(Match(GetParam().strPath), GetParam().strRule);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MatchTableTest,
    ::testing::ValuesIn(std::vector<MatchCase>{
        {"ExactKey", "/etc/app.conf", "R_CONF"},
        {"KeyInsideLongerPath", "/chroot/etc/app.conf", "R_CONF"},
        {"FirstOfTwoContainedKeysWins", "/srv/web/index.html", "R_INDEX"},
        {"LaterKeyWhenFirstIsAbsent", "/var/web/index.html", "R_INDEX_SHORT"},
        // "/opt/" has an empty file name; the path passes the filter through another rule's name.
        {"KeyWithOtherFileNameMatches", "/opt/web/index.html", "R_OPT"},
        {"FileNameKnownButNoKeyContained", "/tmp/app.conf", "<none>"},
        {"KeyContainedButFileNameUnknown", "/etc/app.conf.bak", "<none>"},
        {"DirectoryKeyAloneDoesNotPass", "/opt/tool/run.sh", "<none>"},
        {"TrailingSlashPathHasEmptyName", "/opt/", "R_OPT"},
        {"CaseSensitive", "/home/user/notes.txt", "<none>"},
        {"EmptyPath", "", "<none>"},
        {"NulInPathIsAByte", "/etc/app.conf\0"s, "<none>"},
    }),
    [](const auto& testInfo) { return std::string(testInfo.param.pszName); });

using MatchTest = PluginTest;

TEST_F(MatchTest, NoMatchLeavesRuleTextUntouched) {
  std::string strRule = "previous";
  EXPECT_EQ(m_pWorker->IsRuleMatch("/etc/app.conf", strRule), 0) << "empty store";
  EXPECT_EQ(strRule, "previous");
  Load(kMatchRules);
  EXPECT_EQ(m_pWorker->IsRuleMatch("/tmp/app.conf", strRule), 0) << "name passes, no key";
  EXPECT_EQ(strRule, "previous");
  EXPECT_EQ(m_pWorker->IsRuleMatch("/etc/app.conf", strRule), 1);
  EXPECT_EQ(strRule, "R_CONF") << "a match replaces the whole text";
}

TEST_F(MatchTest, PathAndRuleTextMayBeTheSameString) {
  Load(kMatchRules);
  std::string strBoth = "/etc/app.conf";
  EXPECT_EQ(m_pWorker->IsRuleMatch(strBoth, strBoth), 1);
  EXPECT_EQ(strBoth, "R_CONF");
}

TEST_F(MatchTest, FreeEmptiesTheStoreUntilTheNextLoad) {
  Load(kMatchRules);
  m_pWorker->FreeScanRule();
  EXPECT_EQ(Match("/etc/app.conf"), "<none>");
  m_pWorker->FreeScanRule();  // freeing an empty store is harmless
  Load(kMatchRules);
  EXPECT_EQ(Match("/etc/app.conf"), "R_CONF");
}

TEST_F(MatchTest, ALoadReplacesTheWholeStore) {
  Load(kMatchRules);
  Load(R"({"/new/app.conf":"R_NEW"})");
  EXPECT_EQ(Match("/etc/app.conf"), "<none>") << "old key gone though its file name is reused";
  EXPECT_EQ(Match("/new/app.conf"), "R_NEW");
}

TEST_F(MatchTest, ManyRulesKeepDocumentOrder) {
  std::string strDocument = "{";
  for (int i = 0; i < 2000; ++i) {
    strDocument += "\"/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt\":\"R" +
                   std::to_string(i) + "\",";
  }
  strDocument += R"("/":"LAST"})";
  Load(strDocument);
  EXPECT_EQ(Match("/d7/f1357.txt"), "R1357");
  EXPECT_EQ(Match("/d7/f99999.txt"), "<none>");
  EXPECT_EQ(Match("/x/"), "LAST");
}

// The store against a plain reference: the file-name set filled in document order, name by
// name, and the list walked from the front. Seeded random documents whose file names share long
// prefixes (ties in the first eight bytes), are shorter than eight bytes, empty, or hold bytes
// above 0x7F; each path asked about holds a key and ends in a name that is a key's, one byte off a
// key's, or a prefix of one, so that the answer turns on the set alone.
TEST_F(MatchTest, AnswersAsAStoreFilledInDocumentOrder) {
  const std::vector<std::string> vecPieces = {
      "a", "b", "z", "\x7F", "\x80", "\xFF", ".conf", "settings", "settings-", "0", "00"};
  for (unsigned nSeed = 1; nSeed <= 6; ++nSeed) {
    std::mt19937 random(nSeed);
    const auto pick = [&random](std::size_t nSize) {
      return std::uniform_int_distribution<std::size_t>(0, nSize - 1)(random);
    };
    const auto makeName = [&] {
      std::string strName;
      for (std::size_t n = pick(5); n-- > 0;) {
        strName += vecPieces[pick(vecPieces.size())];
      }
      return strName;
    };
    std::vector<std::pair<std::string, std::string>> vecRules;  // key, rule, in document order
    std::string strDocument = "{";
    for (std::size_t n = 0, nRules = 1 + pick(300); n < nRules; ++n) {
      std::string strKey = (pick(4) == 0 ? "" : "/d" + std::to_string(pick(6)) + "/") + makeName();
      if (strKey.empty()) {
        strKey = "/";
      }
      const std::string strRule = "R" + std::to_string(n);
      vecRules.emplace_back(strKey, strRule);
      // Bytes above 0x7F stand raw in the text: the parser passes them through as they are.
      strDocument += (n != 0 ? ",\"" : "\"") + strKey + "\":\"" + strRule + "\"";
    }
    strDocument += "}";
    Load(strDocument);

    std::set<std::string> setNames;
    for (const auto& [strKey, strRule] : vecRules) {
      setNames.insert(strKey.substr(strKey.rfind('/') + 1));
    }
    const auto reference = [&](const std::string& strPath) -> std::string {
      if (setNames.count(strPath.substr(strPath.rfind('/') + 1)) == 0) {
        return "<none>";
      }
      for (const auto& [strKey, strRule] : vecRules) {
        if (strPath.find(strKey) != std::string::npos) {
          return strRule;
        }
      }
      return "<none>";
    };
    for (int nQuery = 0; nQuery < 2000; ++nQuery) {
      const std::string& strKey = vecRules[pick(vecRules.size())].first;
      std::string strName = vecRules[pick(vecRules.size())].first;
      strName = strName.substr(strName.rfind('/') + 1);
      switch (pick(4)) {
        case 0:
          if (!strName.empty()) {
            strName.back() = static_cast<char>(strName.back() + 1);
          }
          break;
        case 1:
          strName = strName.substr(0, pick(strName.size() + 1));
          break;
        case 2:
          strName += vecPieces[pick(vecPieces.size())];
          break;
        default:
          break;
      }
      const std::string strPath = "/q" + strKey + "/" + strName;
      ASSERT_EQ(Match(strPath), reference(strPath)) << "seed " << nSeed << ", path " << strPath;
    }
  }
}

// A host thread with a small stack survives any nesting: the parser never recurses past its bound.
TEST_F(MatchTest, DeepNestingIsRejectedOnASmallStack) {
  Load(kMatchRules);
  const std::vector<std::string> vecDeep = {
      Nested("[", "]", 100000),
      "{\"/a/x\":\"R\",\"v\":" + Nested("[", "]", 100000) + "}",
      "{\"/a/x\":\"R\",\"v\":" + std::string(10000, '['),
      "{\"/a/x\":\"R\",\"v\":" + Nested("{\"k\":", "}", 100000) + "}",
  };
  for (const std::string& strDocument : vecDeep) {
    int nResult = -1;
    vulfix_test::RunOnStack(256 * 1024, [&] { nResult = m_pWorker->LoadScanRule(strDocument); });
    EXPECT_EQ(nResult, 0);
  }
  EXPECT_EQ(Match("/etc/app.conf"), "R_CONF");
}

// Every control byte, unescaped, is rejected wherever it stands in a name or a value: at each
// offset from a string's start, and so at every place within the 16-byte blocks a fast scan reads.
TEST_F(MatchTest, AnUnescapedControlByteIsRejectedAtAnyOffset) {
  Load(kMatchRules);
  for (int nByte = 0x01; nByte < 0x20; ++nByte) {
    for (std::size_t nOffset = 0; nOffset < 40; ++nOffset) {
      const std::string strText = std::string(nOffset, 'a') + static_cast<char>(nByte) + "z";
      EXPECT_EQ(m_pWorker->LoadScanRule("{\"/k/x\":\"" + strText + "\"}"), 0)
          << "value, byte " << nByte << " at " << nOffset;
      EXPECT_EQ(m_pWorker->LoadScanRule("{\"" + strText + "\":\"R\"}"), 0)
          << "name, byte " << nByte << " at " << nOffset;
    }
  }
  EXPECT_EQ(Match("/etc/app.conf"), "R_CONF");
}

// The text is read in place, and nothing past its end: a document whose last string, or last
// run of whitespace, ends at every distance from the end of its block (the sanitizer builds and
// valgrind see any byte read beyond it). Strings with and without escapes alike, since those
// without are taken from the text as they stand.
TEST_F(MatchTest, TextsEndingAtEveryOffsetAreReadWithinTheirBytes) {
  for (std::size_t nLength = 1; nLength < 48; ++nLength) {
    const std::string strKey = "/k/" + std::string(nLength, 'x');
    for (const std::string& strValue :
         {std::string(nLength, 'v'), "a\\\"" + std::string(nLength, 'v')}) {
      const std::string strTail(nLength % 19, ' ');
      // Built to size, so that the block ends right after the NUL.
      const std::string strDocument = "{\"" + strKey + "\":\"" + strValue + "\"}" + strTail;
      ASSERT_EQ(m_pWorker->LoadScanRule(std::string(strDocument.data(), strDocument.size())), 1)
          << strDocument;
      const std::string strExpected =
          strValue[0] == 'a' ? "a\"" + std::string(nLength, 'v') : strValue;
      EXPECT_EQ(Match("/root" + strKey), strExpected) << strDocument;
      // Cut short inside the value, or with whitespace only after the name: rejected.
      const std::string strCut = "{\"" + strKey + "\":\"" + strValue;
      EXPECT_EQ(m_pWorker->LoadScanRule(std::string(strCut.data(), strCut.size())), 0);
      const std::string strOpen = "{\"" + strKey + "\"" + strTail;
      EXPECT_EQ(m_pWorker->LoadScanRule(std::string(strOpen.data(), strOpen.size())), 0);
    }
  }
}

}  // namespace
