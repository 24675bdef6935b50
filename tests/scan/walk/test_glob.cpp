// The exclusion globs, against a reference matcher written another way.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "walk/Glob.h"

namespace {

using namespace std::string_literals;

// The reference: a pattern translated into an ECMAScript regular expression, on rules written
// down from the glob's own description rather than from its matcher. '*' is a run of bytes
// without '/', '?' one such byte, "[...]" one of a set ('!' or '^' first: one not in it; a ']'
// first is one of it; "a-z" a range; '\' takes the next byte as it is) and never '/'; a '[' that
// no ']' closes is itself; "**" alone is anything, "**/" first is no folder or any folders,
// "/**/" one '/' or any folders between two, "/**" last a '/' and anything.
std::string RegexByte(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  return std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
}

// The set "[...]" at the start of `pattern` as a regular expression, and its length in
// `nLength`; 0 when no ']' closes it.
std::string ClassAsRegex(std::string_view pattern, std::size_t& nLength) {
  std::size_t i = 1;
  const bool bNegated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  i += bNegated ? 1 : 0;
  std::vector<bool> inSet(256, false);
  for (const std::size_t nFirst = i; i < pattern.size(); ++i) {
    if (pattern[i] == ']' && i != nFirst) {
      nLength = i + 1;
      inSet['/'] = bNegated;  // never '/'
      std::string strRegex = "[";
      for (unsigned c = 0; c < 256;) {  // as ranges of the bytes it takes
        unsigned cEnd = c;
        while (cEnd < 256 && inSet[cEnd] != bNegated) {
          ++cEnd;
        }
        // A range stays on one side of 0x80: the expression's bytes are signed chars.
        for (unsigned cLow = c; cLow < cEnd;) {
          const unsigned cHigh = std::min(cEnd, cLow < 0x80 ? 0x80u : 0x100u) - 1;
          strRegex += RegexByte(static_cast<unsigned char>(cLow)) + "-" +
                      RegexByte(static_cast<unsigned char>(cHigh));
          cLow = cHigh + 1;
        }
        c = cEnd + 1;
      }
      return strRegex == "[" ? "[^\\s\\S]" : strRegex + "]";
    }
    unsigned char cFrom = static_cast<unsigned char>(pattern[i]);
    if (cFrom == '\\' && i + 1 < pattern.size()) {
      cFrom = static_cast<unsigned char>(pattern[++i]);
    }
    unsigned char cTo = cFrom;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      cTo = static_cast<unsigned char>(pattern[i + 2]);
      i += 2;
    }
    for (unsigned c = cFrom; c <= cTo; ++c) {
      inSet[c] = true;
    }
  }
  nLength = 0;
  return "";
}

std::string GlobAsRegex(std::string_view pattern, bool bStart = true) {
  if (bStart && pattern == "**") {
    return "[\\s\\S]*";
  }
  if (bStart && pattern.substr(0, 3) == "**/") {
    return "(?:[\\s\\S]*/)?" + GlobAsRegex(pattern.substr(3));
  }
  std::string strRegex;
  for (std::size_t p = 0; p < pattern.size();) {
    if (pattern.substr(p, 4) == "/**/") {
      const std::string_view rest = pattern.substr(p + 4);
      return strRegex + "(?:/(?:[\\s\\S]*/)?" + GlobAsRegex(rest) + "|" +
             GlobAsRegex(pattern.substr(p + 3), false) + ")";
    }
    if (pattern.substr(p) == "/**") {
      return strRegex + "/[\\s\\S]*";
    }
    const char c = pattern[p];
    if (c == '*') {
      while (p < pattern.size() && pattern[p] == '*') {
        ++p;
      }
      return strRegex + "[^/]*" + GlobAsRegex(pattern.substr(p));
    }
    if (c == '?') {
      strRegex += "[^/]";
      ++p;
      continue;
    }
    if (c == '[') {
      std::size_t nLength = 0;
      const std::string strClass = ClassAsRegex(pattern.substr(p), nLength);
      if (nLength != 0) {
        strRegex += strClass;
        p += nLength;
        continue;
      }
    }
    char cLiteral = c;
    if (c == '\\' && p + 1 < pattern.size()) {
      cLiteral = pattern[++p];
    }
    strRegex += RegexByte(static_cast<unsigned char>(cLiteral));
    ++p;
  }
  return strRegex;
}

bool GlobMatchReference(std::string_view pattern, std::string_view text) {
  const std::regex regex(GlobAsRegex(pattern), std::regex::ECMAScript);
  return std::regex_match(text.begin(), text.end(), regex);
}

// Seeded: random short patterns and texts over a few bytes, each answered by the glob and by
// the regular expression it translates to.
TEST(GlobTest, AnswersAsItsRegularExpressionDoes) {
  const char* const pieces[] = {"a",   "b",   "/",   "*",    "**",  "?", "[ab]", "[!a]",
                                "[/]", "\\*", "**/", "/**/", "/**", "[", "\\",   "]"};
  std::mt19937 random(20261223);
  for (int n = 0; n < 6000; ++n) {
    std::string strPattern;
    for (int i = static_cast<int>(random() % 7); i >= 0; --i) {
      strPattern += pieces[random() % std::size(pieces)];
    }
    const vulfix_scan::CGlob glob(strPattern);
    for (int k = 0; k < 8; ++k) {
      std::string strText;
      for (int i = static_cast<int>(random() % 10); i > 0; --i) {
        strText += "ab/*["[random() % 5];
      }
      ASSERT_EQ(glob.Matches(strText), GlobMatchReference(strPattern, strText))
          << "'" << strPattern << "' ~ '" << strText << "'";
    }
  }
}

// Patterns that make a backtracking matcher take minutes are answered at once; a pattern longer
// than one word of states is matched across words.
TEST(GlobTest, NoPatternMakesItBacktrack) {
  const std::string strName(200, 'a');
  EXPECT_FALSE(vulfix_scan::GlobMatch("*a*a*a*a*a*a*a*b", strName));
  EXPECT_TRUE(vulfix_scan::GlobMatch("*a*a*a*a*a*a*a*", strName));
  std::string strDeep;
  for (int i = 0; i < 60; ++i) {
    strDeep += "d/";
  }
  EXPECT_FALSE(vulfix_scan::GlobMatch("**/**/**/**/**/**/x", strDeep + "y"));
  EXPECT_TRUE(vulfix_scan::GlobMatch("**/**/**/**/**/**/x", strDeep + "x"));
  const std::string strLong = std::string(150, '?') + "*";
  EXPECT_TRUE(vulfix_scan::GlobMatch(strLong, strName));
  EXPECT_FALSE(vulfix_scan::GlobMatch(strLong, strName.substr(0, 149)));
  EXPECT_TRUE(vulfix_scan::GlobMatch(std::string(130, 'a') + "*" + std::string(60, 'a'), strName));
}

TEST(GlobTest, MalformedPatternsAreNamedAndRefused) {
  for (const char* pszPattern : {"[", "a\\", "[]", "[!]", "x[a-"}) {
    const vulfix_scan::Status checked = vulfix_scan::CheckGlob(pszPattern);
    EXPECT_FALSE(checked.Ok()) << pszPattern;
    EXPECT_NE(checked.Why(), "") << pszPattern;
  }
  for (const char* pszPattern : {"[]]", "\\[", "*.cache", "a\\\\", "[!]]"}) {
    const vulfix_scan::Status checked = vulfix_scan::CheckGlob(pszPattern);
    EXPECT_TRUE(checked.Ok()) << pszPattern << ": " << checked.Why();
  }
}

TEST(GlobTest, MatchesAsAGitignoreLine) {
  const struct {
    const char* pszPattern;
    const char* pszText;
    bool bMatch;
  } cases[] = {
      {"*.cache", "x.cache", true},
      {"*.cache", "a/x.cache", false},
      {"*", ".hidden", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"[", "[", true},
      {"proc", "proc", true},
      {"src/**/gen", "src/gen", true},
      {"src/**/gen", "src/a/b/gen", true},
      {"src/**/gen", "src/a/bgen", false},
      {"**/gen", "a/gen", true},
      {"**/gen", "gen", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/*/c", "a/b/c", true},
      {"a/*/c", "a/b/d/c", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(vulfix_scan::GlobMatch(test.pszPattern, test.pszText), test.bMatch)
        << test.pszPattern << " ~ " << test.pszText;
  }
  vulfix_scan::CExcludes excludes;
  excludes.Add("/proc");
  excludes.Add("*.tmp");
  excludes.Add("build/");
  EXPECT_TRUE(excludes.Excludes("proc", "proc", true));
  EXPECT_FALSE(excludes.Excludes("x/proc", "proc", true)) << "anchored at the root";
  EXPECT_TRUE(excludes.Excludes("deep/down/a.tmp", "a.tmp", false));
  EXPECT_TRUE(excludes.Excludes("x/build", "build", true));
  EXPECT_FALSE(excludes.Excludes("x/build", "build", false)) << "directories only";
}

}  // namespace
