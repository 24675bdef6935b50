// The host's test of whether any key occurs in a path, against the plain one: the host's own
// CStringUtil asked of each key in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <ovk/StringUtil.h>

#include "ProcessPlugin.h"
#include "rules/KeySearch.h"
#include "rules/NameFilter.h"

namespace {

using vulfix_scan::CKeySearch;

bool AnyKeyByEach(const std::vector<std::string>& vecKeys, const std::string& strText) {
  return std::any_of(vecKeys.begin(), vecKeys.end(), [&](const std::string& strKey) {
    return ovk::CStringUtil::stringContains(strText, strKey);
  });
}

CKeySearch SearchOf(const std::vector<std::string>& vecKeys) {
  return CKeySearch(std::vector<std::string_view>(vecKeys.begin(), vecKeys.end()));
}

TEST(KeySearchTest, EdgeCases) {
  const struct {
    const char* pszName;
    std::vector<std::string> vecKeys;
    std::vector<std::string> vecFound;
    std::vector<std::string> vecNotFound;
  } cases[] = {
      {"NoKeys", {}, {}, {"", "/etc/x"}},
      {"EmptyKeyIsEverywhere", {"zz", ""}, {"", "/a"}, {}},
      {"KeyIsTheWholeText", {"/etc/app.conf"}, {"/etc/app.conf"}, {"/etc/app.con", "etc/app.conf"}},
      {"LongerThanTheText", {"/etc/app.conf.d"}, {}, {"/etc/app.conf"}},
      {"SlashOnly", {"/"}, {"/", "a/b"}, {"", "ab"}},
      // A key found only through a failure link: "abcd" fails at 'x' to "bc" of "bcx".
      {"FoundAfterAFailure", {"abcd", "bcx"}, {"abcx", "zabcbcx"}, {"abcb", "bc"}},
      // A key that ends inside another one's path: "bc" within "abcd".
      {"ShorterKeyInsideAPath", {"abcd", "bc"}, {"abc", "xbcx"}, {"abd", "b"}},
      {"PrefixOfAnother", {"/srv/www/", "/srv/www/site/index.php"}, {"/srv/www/"}, {"/srv/ww"}},
      {"Duplicates", {"k", "k", "k"}, {"k"}, {"K"}},
      {"CaseAndHighBytes",
       {"\xC3\xA9t\xC3\xA9", "\xFF"},
       {"\xC3\xA9t\xC3\xA9s", "a\xFF"},
       {"\xC3\x89T\xC3\x89", "\xFE"}},
      {"NulInTheText", {"b"}, {std::string("a\0b", 3)}, {std::string("a\0c", 3)}},
  };
  for (const auto& test : cases) {
    const CKeySearch search = SearchOf(test.vecKeys);
    for (const std::string& strText : test.vecFound) {
      EXPECT_TRUE(search.AnyIn(strText)) << test.pszName << ": " << strText;
    }
    for (const std::string& strText : test.vecNotFound) {
      EXPECT_FALSE(search.AnyIn(strText)) << test.pszName << ": " << strText;
    }
  }
}

// A state with every byte as a child, at the root and deeper, where children are searched by
// halves rather than one by one.
TEST(KeySearchTest, StatesWithManyChildren) {
  std::vector<std::string> vecKeys;
  for (int c = 0; c < 256; c += 3) {
    vecKeys.push_back(std::string(1, static_cast<char>(c)) + "!");
    vecKeys.push_back("deep/" + std::string(1, static_cast<char>(c)) + "?");
  }
  const CKeySearch search = SearchOf(vecKeys);
  for (int c = 0; c < 256; ++c) {
    const std::string strByte(1, static_cast<char>(c));
    EXPECT_EQ(search.AnyIn("x" + strByte + "!"), c % 3 == 0) << c;
    EXPECT_EQ(search.AnyIn("deep/" + strByte + "?"), c % 3 == 0) << c;
    EXPECT_EQ(search.AnyIn("deep/" + strByte), false) << c;
  }
}

// Seeded: keys from a small alphabet (so that they are prefixes, suffixes and overlaps of each
// other), some made from others, and texts from the same alphabet, against the plain search; short
// keys, and long ones that share prefixes past each eight bytes the build puts them in order by,
// with NUL bytes among them (a key that ends where another goes on with a NUL).
TEST(KeySearchTest, AnswersAsEachKeyAskedInTurn) {
  std::mt19937 random(20261224);
  const struct {
    std::string strAlphabet;
    std::size_t nKey;   // the longest key made from nothing
    std::size_t nText;  // the longest text
  } shapes[] = {{std::string("ab/.\x80\xFF", 6), 6, 20}, {std::string("ab\0/", 4), 30, 60}};
  for (const auto& shape : shapes) {
    const auto text = [&](std::size_t nMost) {
      std::string strText;
      for (std::size_t n = random() % (nMost + 1); n > 0; --n) {
        strText += shape.strAlphabet[random() % shape.strAlphabet.size()];
      }
      return strText;
    };
    for (int nSet = 0; nSet < 2000; ++nSet) {
      std::vector<std::string> vecKeys;
      for (std::size_t n = random() % 12; n > 0; --n) {
        std::string strKey = text(shape.nKey);
        if (!vecKeys.empty() && random() % 3 == 0) {
          const std::string& strOther = vecKeys[random() % vecKeys.size()];
          const std::size_t nFrom = random() % (strOther.size() + 1);
          strKey = strOther.substr(nFrom, random() % (strOther.size() - nFrom + 1)) + text(2);
        }
        if (!strKey.empty()) {  // a document has no empty keys
          vecKeys.push_back(strKey);
        }
      }
      const CKeySearch search = SearchOf(vecKeys);
      for (int nText = 0; nText < 40; ++nText) {
        std::string strText = text(shape.nText);
        if (!vecKeys.empty() && random() % 4 == 0) {  // one that holds a key, now and then
          strText.insert(random() % (strText.size() + 1), vecKeys[random() % vecKeys.size()]);
        }
        ASSERT_EQ(search.AnyIn(strText), AnyKeyByEach(vecKeys, strText))
            << "set " << nSet << ", text " << nText;
      }
    }
  }
}

// The filter a scan asks before the plug-in: a path passes exactly when its file name is a key's
// and some key occurs in it, and then only may the plug-in find a rule; after a union, exactly
// what either document passes. Documents with keys cut at an escaped NUL, '/'-only keys, keys
// with an empty file name, invalid UTF-8 and duplicates.
TEST(KeySearchTest, TheFilterPassesExactlyWhatNameAndKeysAllow) {
  IVulFixInterface& worker = vulfix_testkit::ProcessWorker(VULFIX_PLUGIN_PATH);
  const char* const pieces[] = {"a", "b", "/", ".c", "\\u0000", "\xFF", "ab/"};
  std::mt19937 random(4242);
  const auto piecesOf = [&](int nMost) {
    std::string strText;
    for (auto n = random() % static_cast<unsigned>(nMost); n > 0; --n) {
      strText += pieces[random() % std::size(pieces)];
    }
    return strText;
  };
  std::shared_ptr<const vulfix_scan::CNameFilter> pPrevious;
  for (int nDocument = 0; nDocument < 300; ++nDocument) {
    std::string strDocument = "{";
    std::vector<std::string> vecKeys;  // as the parser cuts them
    for (int i = static_cast<int>(random() % 8); i > 0; --i) {
      const std::string strKey = piecesOf(4);
      strDocument += "\"" + strKey + "\":\"R" + std::to_string(i) + "\"" + (i > 1 ? "," : "");
      const std::string strCut = strKey.substr(0, strKey.find("\\u0000"));
      if (!strCut.empty()) {
        vecKeys.push_back(strCut);
      }
    }
    strDocument += "}";
    ASSERT_EQ(worker.LoadScanRule(strDocument), 1) << strDocument;
    const auto pFilter = vulfix_scan::CNameFilter::FromDocument(strDocument);
    ASSERT_NE(pFilter, nullptr);
    const auto pUnion =
        pPrevious != nullptr ? vulfix_scan::CNameFilter::Union(pPrevious, pFilter) : nullptr;
    // The file names as a plain set: each key's text after its last '/'.
    std::set<std::string> setNames;
    for (const std::string& strKey : vecKeys) {
      setNames.insert(strKey.substr(strKey.rfind('/') + 1));
    }
    ASSERT_EQ(pFilter->Size(), setNames.size()) << strDocument;
    ASSERT_EQ(pFilter->Rules(), vecKeys.size()) << strDocument;
    for (int nPath = 0; nPath < 60; ++nPath) {
      std::string strPath = piecesOf(6);
      for (std::size_t n; (n = strPath.find("\\u0000")) != std::string::npos;) {
        strPath.replace(n, 6, std::string(1, '\0'));
      }
      // Now and then a path that ends in a key's file name, so that names pass as often as not.
      if (!vecKeys.empty() && random() % 2 == 0) {
        const std::string& strKey = vecKeys[random() % vecKeys.size()];
        strPath += "/" + strKey.substr(strKey.rfind('/') + 1);
      }
      ASSERT_EQ(pFilter->NamePasses(strPath),
                setNames.count(strPath.substr(strPath.rfind('/') + 1)) != 0)
          << strDocument << " ~ " << strPath;
      const bool bPasses = pFilter->Passes(strPath);
      ASSERT_EQ(bPasses, pFilter->NamePasses(strPath) && AnyKeyByEach(vecKeys, strPath))
          << strDocument << " ~ " << strPath;
      std::string strRule;
      if (worker.IsRuleMatch(strPath, strRule) == 1) {
        ASSERT_TRUE(bPasses) << strDocument << " ~ " << strPath;
      }
      if (pUnion != nullptr) {
        ASSERT_EQ(pUnion->Passes(strPath), bPasses || pPrevious->Passes(strPath));
      }
    }
    pPrevious = pFilter;
  }
  worker.FreeScanRule();
}

}  // namespace
