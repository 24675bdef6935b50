// The pieces of vulfix-scan on their own: the option parser and its table, the record escaping,
// the JSON and base64 writers, the exclusion globs, the documents made from the table, the watch's
// settler, watch set and match set, and the document digest.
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ProcessPlugin.h"
#include "cli/Docs.h"
#include "cli/OptionTable.h"
#include "cli/Options.h"
#include "report/Messages.h"
#include "report/Output.h"
#include "rules/Digest.h"
#include "rules/RuleCheck.h"
#include "walk/Glob.h"
#include "watch/MatchSet.h"
#include "watch/MountTable.h"
#include "watch/Settler.h"
#include "watch/WatchSet.h"

namespace {

using namespace std::string_literals;
using vulfix_scan::Options;

// Parses `vecArgs` (after the program name); `strError` holds the usage error, "" when none.
Options Parse(const std::vector<std::string>& vecArgs, std::string& strError) {
  std::vector<const char*> argv = {"vulfix-scan"};
  for (const std::string& strArg : vecArgs) {
    argv.push_back(strArg.c_str());
  }
  Options options;
  strError.clear();
  if (!vulfix_scan::ParseOptions(static_cast<int>(argv.size()), argv.data(), options, strError)) {
    EXPECT_FALSE(strError.empty());
  }
  return options;
}

TEST(OptionsTest, ValuesTakeEitherFormAndShortOptionsGroup) {
  std::string strError;
  Options options = Parse({"--color=never", "-l0", "-t", "f", "-tl", "--max-depth", "3",
                           "-E*.cache", "--exclude=/proc", "--plugin", "p.so", "r.json", "a", "-"},
                          strError);
  EXPECT_EQ(strError, "");
  EXPECT_EQ(options.eColor, vulfix_scan::ColorMode::kNever);
  EXPECT_EQ(options.eFormat, vulfix_scan::OutputFormat::kFilesWithMatches);
  EXPECT_TRUE(options.bNull);
  EXPECT_EQ(options.nTypes, vulfix_scan::kTypeFile | vulfix_scan::kTypeLink);
  EXPECT_EQ(options.nMaxDepth, 3);
  EXPECT_EQ(options.vecExcludes, (std::vector<std::string>{"*.cache", "/proc"}));
  EXPECT_EQ(options.strPlugin, "p.so");
  EXPECT_EQ(options.strRules, "r.json");
  EXPECT_EQ(options.vecPaths, (std::vector<std::string>{"a", "-"}));

  options = Parse({"--", "-r.json", "--json"}, strError);
  EXPECT_EQ(strError, "");
  EXPECT_EQ(options.strRules, "-r.json");
  EXPECT_EQ(options.vecPaths, (std::vector<std::string>{"--json"}));
}

// What grep and ripgrep users type: --color alone is auto and takes no operand as its value,
// --colour is the same option, --sort=path is --sort.
TEST(OptionsTest, ColorAloneColourAndSortByPathAreAccepted) {
  std::string strError;
  vulfix_scan::Options options = Parse({"--color", "r.json", "dir"}, strError);
  EXPECT_EQ(strError, "");
  EXPECT_EQ(options.eColor, vulfix_scan::ColorMode::kAuto);
  EXPECT_EQ(options.strRules, "r.json");
  EXPECT_EQ(options.vecPaths, (std::vector<std::string>{"dir"}));
  options = Parse({"--colour=never", "--sort=path", "r.json"}, strError);
  EXPECT_EQ(strError, "");
  EXPECT_EQ(options.eColor, vulfix_scan::ColorMode::kNever);
  EXPECT_TRUE(options.bSort);
  options = Parse({"--colour", "always", "r.json"}, strError);
  EXPECT_EQ(strError, "");
  EXPECT_EQ(options.eColor, vulfix_scan::ColorMode::kAuto) << "a value comes only after '='";
  EXPECT_EQ(options.strRules, "always");
}

TEST(OptionsTest, UsageErrorsNameWhatWasGiven) {
  const struct {
    std::vector<std::string> vecArgs;
    const char* pszError;
  } cases[] = {
      {{"--bogus=1", "r"}, "unrecognized option '--bogus=1'"},
      {{"--jsno", "r"}, "unrecognized option '--jsno' (did you mean --json?)"},
      {{"--colours=never", "r"}, "unrecognized option '--colours=never' (did you mean --color?)"},
      {{"--sort=size", "r"}, "option '--sort' takes no value (or 'path', the only one there is)"},
      {{"--files", "r"}, "unrecognized option '--files' (did you mean --files-with-matches?)"},
      {{"--zzzzzz", "r"}, "unrecognized option '--zzzzzz'"},
      {{"-k", "r"}, "invalid option -- 'k'"},
      {{"--json=yes", "r"}, "option '--json' takes no value"},
      {{"--color=sometimes", "r"},
       "invalid argument 'sometimes' for '--color': valid arguments are auto, always and never"},
      {{"-t", "q", "r"},
       "invalid argument 'q' for '--type': valid kinds are f, d, l, x, e, s, p, "
       "b and c"},
      {{"-d", "x", "r"}, "invalid argument 'x' for '--max-depth': a number is needed"},
      {{"-d"}, "option '-d' needs a value (N)"},
      {{"--exclude"}, "option '--exclude' needs a value (GLOB)"},
      {{}, "no rule document given"},
      {{"--strict", "r"}, "--strict works with --check only"},
      {{"--explain", "r"}, "--explain needs at least one PATH"},
      {{"--check", "-c", "r"}, "--check writes a report: only --json or -q go with it"},
      {{"-", "a", "-"}, "the rules and the paths cannot both come from standard input"},
      {{"-c", "--json", "r"}, "--count and --json cannot be combined"},
      {{"--json", "-lc", "r"}, "--json and --files-with-matches cannot be combined"},
      {{"-"}, "the rules and the paths cannot both come from standard input"},
      {{"--watch", "-l0", "r", "d"},
       "--watch reports matches and their withdrawals as they come: not with --check, "
       "--explain, --sort, -c, -q or -l"},
  };
  for (const auto& test : cases) {
    std::string strError;
    Parse(test.vecArgs, strError);
    EXPECT_EQ(strError, test.pszError);
  }
}

// -q wins over the other output options wherever it stands; one of them given twice is one.
TEST(OptionsTest, QuietWinsAndOutputModesDoNotDependOnOrder) {
  const struct {
    std::vector<std::string> vecArgs;
    vulfix_scan::OutputFormat eFormat;
  } cases[] = {
      {{"-q", "--json", "r"}, vulfix_scan::OutputFormat::kQuiet},
      {{"--json", "-q", "r"}, vulfix_scan::OutputFormat::kQuiet},
      {{"-c", "--silent", "-c", "r"}, vulfix_scan::OutputFormat::kQuiet},
      {{"-l", "-l", "r"}, vulfix_scan::OutputFormat::kFilesWithMatches},
      {{"--json", "r"}, vulfix_scan::OutputFormat::kJson},
      {{"r"}, vulfix_scan::OutputFormat::kText},
  };
  for (const auto& test : cases) {
    std::string strError;
    EXPECT_EQ(Parse(test.vecArgs, strError).eFormat, test.eFormat) << test.vecArgs.front();
    EXPECT_EQ(strError, "");
  }
}

// Bash splits --color=VALUE at '=': the completion finds the option before it and offers its
// values, as it does for --color VALUE.
TEST(OptionTableTest, BashCompletesAValueAfterAnEqualsSign) {
  char szScript[] = "/tmp/vulfix-scan-completion.XXXXXX";
  const int nFd = mkstemp(szScript);
  ASSERT_GE(nFd, 0);
  const std::string strScript = vulfix_scan::BashCompletion();
  ASSERT_EQ(write(nFd, strScript.data(), strScript.size()), static_cast<ssize_t>(strScript.size()));
  close(nFd);
  const struct {
    const char* pszWords;  // COMP_WORDS as bash splits them
    int nWord;             // COMP_CWORD
    const char* pszOffered;
  } cases[] = {
      {"vulfix-scan --color =", 2, "auto always never"},
      {"vulfix-scan --color = al", 3, "always"},
      {"vulfix-scan --color ''", 2, "auto always never"},
      {"vulfix-scan --color n", 2, "never"},
  };
  for (const auto& test : cases) {
    const std::string strCommand = std::string("bash -c 'source ") + szScript + "; COMP_WORDS=(" +
                                   test.pszWords + "); COMP_CWORD=" + std::to_string(test.nWord) +
                                   "; _vulfix_scan; echo \"${COMPREPLY[*]}\"' 2>&1";
    std::FILE* pPipe = popen(strCommand.c_str(), "r");
    ASSERT_NE(pPipe, nullptr);
    std::string strOut;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pPipe) != nullptr) {
      strOut += buffer;
    }
    EXPECT_EQ(pclose(pPipe), 0) << strOut;
    EXPECT_EQ(strOut, std::string(test.pszOffered) + "\n") << test.pszWords;
  }
  unlink(szScript);
}

// The table drives --help, the manual page and the three completions: each names every option.
TEST(OptionTableTest, EveryOptionAppearsInHelpManPageAndCompletions) {
  const std::string strHelp = vulfix_scan::UsageText();
  const std::string strMan = vulfix_scan::ManPage("1.0.0");
  const std::string strBash = vulfix_scan::BashCompletion();
  const std::string strZsh = vulfix_scan::ZshCompletion();
  const std::string strFish = vulfix_scan::FishCompletion();
  auto roff = [](std::string strText) {
    std::string strOut;
    for (const char c : strText) {
      strOut += c == '-' ? "\\-"s : std::string(1, c);
    }
    return strOut;
  };
  for (const auto* p = vulfix_scan::OptionsBegin(); p != vulfix_scan::OptionsEnd(); ++p) {
    const std::string strLong = "--"s + p->pszLong;
    EXPECT_NE(strHelp.find(strLong), std::string::npos) << strLong << " in --help";
    EXPECT_NE(strMan.find("\\fB" + roff(strLong) + "\\fR"), std::string::npos) << strLong;
    EXPECT_NE(strBash.find(strLong), std::string::npos) << strLong << " in bash";
    EXPECT_NE(strZsh.find(strLong), std::string::npos) << strLong << " in zsh";
    EXPECT_NE(strFish.find(" -l "s + p->pszLong), std::string::npos) << strLong << " in fish";
    if (p->cShort != '\0') {
      const std::string strShort = "-"s + p->cShort;
      EXPECT_NE(strHelp.find("  " + strShort + ", " + strLong), std::string::npos) << strShort;
      EXPECT_NE(strMan.find("\\fB" + roff(strShort) + "\\fR"), std::string::npos) << strShort;
      EXPECT_NE(strBash.find(" " + strShort), std::string::npos) << strShort << " in bash";
      EXPECT_NE(strZsh.find("{" + strShort + ","), std::string::npos) << strShort << " in zsh";
      EXPECT_NE(strFish.find(" -s "s + p->cShort), std::string::npos) << strShort << " in fish";
    }
  }
  // The manual page's sections beside the options, and the summary of matching in --help.
  for (const char* pszSection : {".SH MATCHING\n", ".SH RULE DOCUMENT\n", ".SH EXIT STATUS\n",
                                 ".SH EXAMPLES\n", ".SH SEE ALSO\n"}) {
    EXPECT_NE(strMan.find(pszSection), std::string::npos) << pszSection;
  }
  EXPECT_NE(strHelp.find("\nMatching: a path whose file name some key has"), std::string::npos);
  // fish shows each -t kind with its own meaning.
  EXPECT_NE(strFish.find("complete -c vulfix-scan -s t -l type -x -a 'l' -d 'symbolic link'\n"),
            std::string::npos)
      << strFish;
  EXPECT_EQ(strFish.find("-a 'f d l"), std::string::npos) << strFish;
  for (const std::string& strLine : {strHelp}) {
    std::size_t nStart = 0;
    for (std::size_t nEnd; (nEnd = strLine.find('\n', nStart)) != std::string::npos;
         nStart = nEnd + 1) {
      EXPECT_LE(nEnd - nStart, 79u) << strLine.substr(nStart, nEnd - nStart);
    }
  }
}

TEST(OutputTest, EscapingKeepsARecordOnOneLine) {
  const struct {
    std::string strIn;
    const char* pszOut;
  } cases[] = {
      {"plain/path.txt", "plain/path.txt"},
      {"tab\there", "tab\\there"},
      {"new\nline\r", "new\\nline\\r"},
      {"back\\slash", "back\\\\slash"},
      {"nul\0x\x1f\x7f"s, "nul\\x00x\\x1f\\x7f"},
      {"\xC3\xA9 \xFF", "\xC3\xA9 \xFF"},
      // C1 controls (U+0085, U+009B) escaped; U+00A0 and a C2 at the very end left alone.
      {"a\xC2\x85"
       "b\xC2\x9B"
       "31m",
       "a\\xc2\\x85b\\xc2\\x9b31m"},
      {"\xC2\xA0|\xC2", "\xC2\xA0|\xC2"},
  };
  for (const auto& test : cases) {
    std::string strOut;
    vulfix_scan::AppendEscaped(strOut, test.strIn);
    EXPECT_EQ(strOut, test.pszOut);
  }
  std::string strMarked;
  vulfix_scan::AppendEscapedMarked(strMarked, "/a\t/key/b", 3, 5);
  EXPECT_EQ(strMarked, "/a\\t\033[1;31m/key/\033[0mb");
}

TEST(OutputTest, JsonFieldsAreValidUtf8OrBase64) {
  const struct {
    std::string strIn;
    bool bValid;
    const char* pszField;
  } cases[] = {
      {"/etc/app.conf", true, R"("path":"/etc/app.conf")"},
      {"q\"b\\\n\t\x01", true, R"("path":"q\"b\\\n\t\u0001")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", true, "\"path\":\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\xFF", false, R"("path_base64":"/w==")"},
      {"\xC0\xAF", false, R"("path_base64":"wK8=")"},              // overlong
      {"\xED\xA0\x80", false, R"("path_base64":"7aCA")"},          // surrogate
      {"\xF4\x90\x80\x80", false, R"("path_base64":"9JCAgA==")"},  // past U+10FFFF
      {"\xE2\x82", false, R"("path_base64":"4oI=")"},              // truncated
  };
  for (const auto& test : cases) {
    EXPECT_EQ(vulfix_scan::IsValidUtf8(test.strIn), test.bValid) << test.pszField;
    std::string strOut;
    vulfix_scan::AppendJsonField(strOut, "path", test.strIn);
    EXPECT_EQ(strOut, test.pszField);
  }
  const struct {
    const char* pszIn;
    const char* pszOut;
  } base64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& test : base64) {
    std::string strOut;
    vulfix_scan::AppendBase64(strOut, test.pszIn);
    EXPECT_EQ(strOut, test.pszOut) << test.pszIn;
  }
}

// The matcher as it was first written, backtracking: plain, and exponential on some patterns, so
// used only on short ones. The compiled matcher must give its answers.
bool MatchClassReference(std::string_view pattern, char c, std::size_t& nLength) {
  std::size_t i = 1;
  const bool bNegated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (bNegated) {
    ++i;
  }
  bool bMatched = false;
  for (bool bFirst = true; i < pattern.size(); ++i, bFirst = false) {
    if (pattern[i] == ']' && !bFirst) {
      nLength = i + 1;
      return bMatched != bNegated;
    }
    char cLow = pattern[i];
    if (cLow == '\\' && i + 1 < pattern.size()) {
      cLow = pattern[++i];
    }
    char cHigh = cLow;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      cHigh = pattern[i + 2];
      i += 2;
    }
    const auto u = static_cast<unsigned char>(c);
    bMatched |= static_cast<unsigned char>(cLow) <= u && u <= static_cast<unsigned char>(cHigh);
  }
  nLength = 0;
  return false;
}

bool GlobMatchReference(std::string_view pattern, std::string_view text) {
  if (pattern.substr(0, 3) == "**/") {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if ((i == 0 || text[i - 1] == '/') && GlobMatchReference(pattern.substr(3), text.substr(i))) {
        return true;
      }
    }
    return false;
  }
  if (pattern == "**") {
    return true;
  }
  std::size_t p = 0;
  std::size_t t = 0;
  while (p < pattern.size()) {
    const char c = pattern[p];
    if (c == '/' && pattern.substr(p, 4) == "/**/") {
      return t < text.size() && text[t] == '/' &&
             (GlobMatchReference(pattern.substr(p + 1), text.substr(t + 1)) ||
              GlobMatchReference(pattern.substr(p + 3), text.substr(t)));
    }
    if (c == '/' && pattern.substr(p) == "/**") {
      return t < text.size() && text[t] == '/';
    }
    if (c == '*') {
      while (p < pattern.size() && pattern[p] == '*') {
        ++p;
      }
      for (std::size_t i = t;; ++i) {
        if (GlobMatchReference(pattern.substr(p), text.substr(i))) {
          return true;
        }
        if (i == text.size() || text[i] == '/') {
          return false;
        }
      }
    }
    if (t == text.size()) {
      return false;
    }
    if (c == '?') {
      if (text[t] == '/') {
        return false;
      }
      ++p, ++t;
      continue;
    }
    if (c == '[') {
      std::size_t nLength = 0;
      const bool bMatched = MatchClassReference(pattern.substr(p), text[t], nLength);
      if (nLength != 0) {
        if (!bMatched || text[t] == '/') {
          return false;
        }
        p += nLength, ++t;
        continue;
      }
    }
    char cLiteral = c;
    if (c == '\\' && p + 1 < pattern.size()) {
      cLiteral = pattern[++p];
    }
    if (text[t] != cLiteral) {
      return false;
    }
    ++p, ++t;
  }
  return t == text.size();
}

// Seeded: random short patterns and texts over a few bytes, each answered by both matchers.
TEST(GlobTest, AnswersAsTheBacktrackingMatcherDid) {
  const char* const pieces[] = {"a",   "b",   "/",   "*",    "**",  "?", "[ab]", "[!a]",
                                "[/]", "\\*", "**/", "/**/", "/**", "[", "\\",   "]"};
  std::mt19937 random(20261223);
  for (int n = 0; n < 20000; ++n) {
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
    EXPECT_NE(vulfix_scan::GlobProblem(pszPattern), "") << pszPattern;
    std::string strError;
    Parse({"-E", pszPattern, "rules.json", "."}, strError);
    EXPECT_NE(strError.find(pszPattern), std::string::npos) << strError;
  }
  for (const char* pszPattern : {"[]]", "\\[", "*.cache", "a\\\\", "[!]]"}) {
    EXPECT_EQ(vulfix_scan::GlobProblem(pszPattern), "") << pszPattern;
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

// Seeded: random documents, loaded into the plug-in and read into a filter, and random paths.
// A path the filter refuses is one the plug-in answers "no rule" for; a document the filter
// cannot be made from is one the plug-in rejects; a union refuses only what both refuse.
TEST(NameFilterTest, RefusesOnlyWhatThePluginWouldNotMatch) {
  IVulFixInterface& worker = vulfix_testkit::ProcessWorker(VULFIX_PLUGIN_PATH);
  const char* const pieces[] = {"a", "b", "/", ".conf", "\\u0000", "\\/", "\\n", "x/"};
  std::mt19937 random(1223);
  const auto text = [&](int nMaxPieces) {
    std::string strText;
    for (auto i = random() % static_cast<unsigned>(nMaxPieces); i > 0; --i) {
      strText += pieces[random() % std::size(pieces)];
    }
    return strText;
  };
  std::shared_ptr<const vulfix_scan::CNameFilter> pPrevious;
  for (int nDocument = 0; nDocument < 400; ++nDocument) {
    std::string strDocument = "{";
    for (int i = static_cast<int>(random() % 6); i > 0; --i) {
      strDocument += "\"" + text(4) + "\":" + (random() % 5 == 0 ? "7" : "\"" + text(3) + "\"");
      strDocument += i > 1 ? "," : "";
    }
    strDocument += random() % 20 == 0 ? "" : "}";  // now and then cut short: rejected
    const auto pFilter = vulfix_scan::CNameFilter::FromDocument(strDocument);
    const bool bTaken = worker.LoadScanRule(strDocument) == 1;
    ASSERT_EQ(pFilter != nullptr, bTaken) << strDocument;
    if (!bTaken) {
      continue;
    }
    const auto pUnion =
        pPrevious != nullptr ? vulfix_scan::CNameFilter::Union(pPrevious, pFilter) : nullptr;
    // The same filter from the document read for its keys' places, and the plug-in's count.
    vulfix_scan::CRuleIndex index;
    ASSERT_TRUE(index.Read(strDocument));
    const auto pFromIndex = vulfix_scan::CNameFilter::FromIndex(index);
    EXPECT_EQ(pFromIndex->Rules(), pFilter->Rules());
    EXPECT_EQ(pFromIndex->Size(), pFilter->Size());
    for (int nPath = 0; nPath < 50; ++nPath) {
      std::string strPath = text(6);
      for (const char* pszEscape : {"\\u0000", "\\/", "\\n"}) {  // paths hold the bytes
        for (std::size_t n; (n = strPath.find(pszEscape)) != std::string::npos;) {
          strPath.replace(n, std::strlen(pszEscape), pszEscape[1] == '/' ? "/" : "n");
        }
      }
      std::string strRule;
      if (!pFilter->Passes(strPath)) {
        EXPECT_EQ(worker.IsRuleMatch(strPath, strRule), 0) << strDocument << " ~ " << strPath;
      }
      if (pUnion != nullptr) {
        EXPECT_EQ(pUnion->Passes(strPath), pFilter->Passes(strPath) || pPrevious->Passes(strPath));
      }
      EXPECT_EQ(pFromIndex->Passes(strPath), pFilter->Passes(strPath));
    }
    pPrevious = pFilter;
  }
  worker.FreeScanRule();
}

// The settler on a clock of the test's own: the first write of a burst is answered at once, the
// writes in its settle time are not, and a path's other events are due once quiet.
TEST(SettlerTest, AnswersTheFirstWriteAtOnceAndOtherEventsOnceQuiet) {
  using namespace std::chrono_literals;
  using Due = std::vector<std::pair<std::string, std::size_t>>;
  vulfix_scan::CSettler settler(20ms);
  const vulfix_scan::CSettler::TimePoint t0{};
  EXPECT_EQ(settler.NextDue(), vulfix_scan::CSettler::TimePoint::max());

  // A burst of writes: one answer, then a write after the burst is a burst of its own.
  EXPECT_TRUE(settler.Written("w", t0));
  EXPECT_FALSE(settler.Written("w", t0 + 5ms));
  EXPECT_FALSE(settler.Written("w", t0 + 19ms));
  EXPECT_TRUE(settler.Written("other", t0 + 19ms));
  EXPECT_TRUE(settler.Written("w", t0 + 20ms));

  // A burst opened by a walk lasts as long as it was given.
  settler.OpenBurst("walked", t0, 1s);
  EXPECT_FALSE(settler.Written("walked", t0 + 999ms));
  EXPECT_TRUE(settler.Written("walked", t0 + 1s));

  // Other events: due once quiet for the settle time, each event moving its path's time on.
  settler.Changed("a", 1, t0);
  settler.Changed("b", 2, t0 + 10ms);
  settler.Changed("a", 1, t0 + 15ms);
  EXPECT_EQ(settler.NextDue(), t0 + 20ms);  // may be early, never late
  Due due;
  settler.TakeDue(t0 + 29ms, due);
  EXPECT_TRUE(due.empty());
  settler.TakeDue(t0 + 30ms, due);
  EXPECT_EQ(due, (Due{{"b", 2}}));
  EXPECT_EQ(settler.NextDue(), t0 + 35ms);
  settler.TakeDue(t0 + 40ms, due);
  EXPECT_EQ(due, (Due{{"b", 2}, {"a", 1}}));
  EXPECT_EQ(settler.Waiting(), 0u);
  EXPECT_EQ(settler.NextDue(), vulfix_scan::CSettler::TimePoint::max());

  // Clear() forgets what waits and every burst.
  settler.Changed("c", 0, t0 + 50ms);
  EXPECT_FALSE(settler.Written("d", t0 + 50ms) && settler.Written("d", t0 + 51ms));
  settler.Clear();
  EXPECT_TRUE(settler.Written("d", t0 + 52ms));
  due.clear();
  settler.TakeDue(t0 + 1h, due);
  EXPECT_TRUE(due.empty());
}

// The bursts of paths long written are forgotten: the settler holds what was written lately.
TEST(SettlerTest, ForgetsBurstsThatAreOver) {
  using namespace std::chrono_literals;
  vulfix_scan::CSettler settler(20ms);
  vulfix_scan::CSettler::TimePoint now{};
  std::vector<std::pair<std::string, std::size_t>> due;
  for (int i = 0; i < 100000; ++i) {
    now += 1ms;
    ASSERT_TRUE(settler.Written("f" + std::to_string(i), now));
    settler.TakeDue(now, due);
  }
  // Still within its burst: the one just written.
  EXPECT_FALSE(settler.Written("f99999", now + 1ms));
  EXPECT_TRUE(settler.Written("f0", now));
}

TEST(DigestTest, IsSha256) {
  const struct {
    std::string strData;
    const char* pszDigest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits in the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(vulfix_scan::Sha256Hex(test.strData), test.pszDigest) << test.strData.size();
    // The same handed over in pieces that fall across the blocks every way.
    for (const std::size_t nPiece : std::vector<std::size_t>{1, 7, 63, 64, 65, 1000}) {
      vulfix_scan::CSha256 digest;
      for (std::size_t nAt = 0; nAt < test.strData.size(); nAt += nPiece) {
        digest.Update(std::string_view(test.strData).substr(nAt, nPiece));
      }
      EXPECT_EQ(digest.Hex(), test.pszDigest) << test.strData.size() << " in " << nPiece;
    }
  }
}

// A directory dropped takes everything below it, never a sibling whose name begins with its
// name ('.' sorts before '/'), and a watch seen again under another name is found by that name.
// Standard error is the journal's stream when $JOURNAL_STREAM names its device and inode; a line
// written there then starts with its priority.
TEST(LogTest, TheJournalIsKnownByItsStreamAndGetsPriorities) {
  char szFile[] = "/tmp/vulfix-log-test.XXXXXX";
  const int nFile = mkstemp(szFile);
  ASSERT_GE(nFile, 0);
  std::fflush(stderr);
  const int nSaved = dup(STDERR_FILENO);
  dup2(nFile, STDERR_FILENO);
  struct stat info {};
  fstat(STDERR_FILENO, &info);
  const std::string strStream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  setenv("JOURNAL_STREAM", (strStream + "1").c_str(), 1);
  const bool bOther = vulfix_scan::StandardErrorIsJournal();
  setenv("JOURNAL_STREAM", strStream.c_str(), 1);
  const bool bJournal = vulfix_scan::StandardErrorIsJournal();
  vulfix_scan::SetLogStyle(false, bJournal);
  vulfix_scan::Log(vulfix_scan::LogLevel::kWarning, "reject", "kept the rules");
  vulfix_scan::Complain("out of memory");
  vulfix_scan::SetLogStyle(false, false);
  std::fflush(stderr);
  dup2(nSaved, STDERR_FILENO);
  close(nSaved);
  unsetenv("JOURNAL_STREAM");
  std::ifstream in(szFile);
  const std::string strWritten((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  close(nFile);
  unlink(szFile);
  EXPECT_FALSE(bOther);
  EXPECT_TRUE(bJournal);
  EXPECT_EQ(strWritten, "<4>vulfix-scan: kept the rules\n<3>vulfix-scan: out of memory\n");
}

TEST(WatchSetTest, DropsASubtreeAndNothingBeside) {
  vulfix_scan::CWatchSet watches;
  int nWatch = 0;
  for (const char* pszPath : {"r", "r/a", "r/a.b", "r/a/s", "r/a/s/t", "r/a-", "r/ab"}) {
    ++nWatch;
    watches.Add(nWatch, {pszPath, 0, nWatch == 1});
  }
  std::vector<int> vecDropped = watches.RemoveTree("r/a");
  std::sort(vecDropped.begin(), vecDropped.end());
  EXPECT_EQ(vecDropped, (std::vector<int>{2, 4, 5}));
  for (const char* pszLeft : {"r", "r/a.b", "r/a-", "r/ab"}) {
    EXPECT_NE(watches.WatchAt(pszLeft), -1) << pszLeft;
  }
  EXPECT_EQ(watches.Size(), 4u);

  // The same directory (watch 3) moved: its new name counts, its old name is free.
  watches.Add(3, {"r/c", 0, false});
  EXPECT_EQ(watches.WatchAt("r/a.b"), -1);
  EXPECT_EQ(watches.WatchAt("r/c"), 3);
  ASSERT_EQ(watches.Find(3).size(), 1u);
  EXPECT_EQ(watches.Find(3)[0].strPath, "r/c");
  // A root stays one when it is walked again under its name.
  watches.Add(1, {"r", 0, false});
  ASSERT_EQ(watches.Find(1).size(), 1u);
  EXPECT_TRUE(watches.Find(1)[0].bRoot);
  watches.Forget(3);
  EXPECT_TRUE(watches.Find(3).empty());
  EXPECT_EQ(watches.WatchAt("r/c"), -1);

  // Another directory at a watched path (watch 7's): found there, while 7 keeps its name until
  // it is forgotten or seen again, and is not dropped with the path.
  watches.Add(8, {"r/ab", 0, false});
  EXPECT_EQ(watches.WatchAt("r/ab"), 8);
  ASSERT_EQ(watches.Find(7).size(), 1u);
  EXPECT_EQ(watches.Find(7)[0].strPath, "r/ab");
  EXPECT_EQ(watches.RemoveTree("r/ab"), (std::vector<int>{8}));
  ASSERT_EQ(watches.Find(7).size(), 1u);
  watches.Add(7, {"r/b", 0, false});
  EXPECT_EQ(watches.WatchAt("r/b"), 7);
  watches.Forget(7);
  EXPECT_TRUE(watches.Find(7).empty());
  EXPECT_EQ(watches.Size(), 2u);
}

// One directory reached under two names (two roots that are one directory, a bind mount) keeps
// both: each finds it, and it is dropped once neither is left.
TEST(WatchSetTest, ADirectoryKeepsEveryNameItIsReachedBy) {
  vulfix_scan::CWatchSet watches;
  watches.Add(1, {"r", 0, true});
  watches.Add(1, {"l", 1, true}, true);
  watches.Add(2, {"r/d", 0, false});
  watches.Add(2, {"r/bind", 0, false}, true);
  watches.Add(2, {"l/d", 1, false}, true);
  const std::vector<vulfix_scan::CWatchSet::Directory> vecNames = watches.Find(2);
  ASSERT_EQ(vecNames.size(), 3u);
  EXPECT_EQ(vecNames[0].strPath, "r/d");
  EXPECT_EQ(vecNames[2].strPath, "l/d");
  EXPECT_EQ(vecNames[2].nRoot, 1u);
  for (const char* pszName : {"r/d", "r/bind", "l/d"}) {
    EXPECT_EQ(watches.WatchAt(pszName), 2) << pszName;
  }
  EXPECT_EQ(watches.RemoveTree("r/d"), std::vector<int>{});
  EXPECT_EQ(watches.Find(2).size(), 2u);
  // Walked again under one name without the others (they lead elsewhere now): that one is kept.
  watches.Add(2, {"r/bind", 0, false});
  ASSERT_EQ(watches.Find(2).size(), 1u);
  EXPECT_EQ(watches.WatchAt("l/d"), -1);
  EXPECT_EQ(watches.RemoveTree("l"), std::vector<int>{});
  EXPECT_EQ(watches.Find(1).size(), 1u);
  std::vector<int> vecDropped = watches.RemoveTree("r");
  std::sort(vecDropped.begin(), vecDropped.end());
  EXPECT_EQ(vecDropped, (std::vector<int>{1, 2}));
  EXPECT_EQ(watches.Size(), 0u);
}

TEST(MatchSetTest, TellsWhatEachMatchChangesAndWithdrawsWhatEnded) {
  using Change = vulfix_scan::CMatchSet::Change;
  vulfix_scan::CMatchSet matches;
  EXPECT_EQ(matches.Matched("r/a/x", "A", 1), Change::kNew);
  EXPECT_EQ(matches.Matched("r/a/x", "A", 2), Change::kSame);
  EXPECT_EQ(matches.Matched("r/a/x", "B", 3), Change::kChanged);
  for (const char* pszPath : {"r/a", "r/a.b/x", "r/a/y/z", "r/b"}) {
    EXPECT_EQ(matches.Matched(pszPath, "R", 3), Change::kNew);
  }
  EXPECT_FALSE(matches.StaleSince("r/a/x", 3));
  EXPECT_TRUE(matches.StaleSince("r/a/x", 4));
  EXPECT_FALSE(matches.StaleSince("r/absent", 4));

  std::vector<std::string> vecGone;
  const auto gone = [&vecGone](const std::string& strPath) { vecGone.push_back(strPath); };
  EXPECT_EQ(matches.WithdrawBelow("r/a", gone), 2u);  // a followed link's: itself stays
  EXPECT_EQ(vecGone, (std::vector<std::string>{"r/a/x", "r/a/y/z"}));
  EXPECT_EQ(matches.Matched("r/a/x", "B", 3), Change::kNew);
  vecGone.clear();
  EXPECT_EQ(matches.WithdrawTree("r/a", gone), 2u);
  EXPECT_EQ(vecGone, (std::vector<std::string>{"r/a", "r/a/x"}));
  EXPECT_EQ(matches.Size(), 2u);

  vecGone.clear();
  EXPECT_EQ(matches.Matched("r/b", "R", 5), Change::kSame);
  EXPECT_EQ(matches.WithdrawStale(5, gone), 1u);
  EXPECT_EQ(vecGone, (std::vector<std::string>{"r/a.b/x"}));
  EXPECT_TRUE(matches.Withdraw("r/b"));
  EXPECT_FALSE(matches.Withdraw("r/b"));
  EXPECT_EQ(matches.Size(), 0u);
}

// The progress line on a clock of the test's own: drawn once its first interval has passed,
// erased for good by Disable() (a watch does that after its first walk), and never drawn again.
vulfix_scan::CProgress::Clock::time_point g_progressNow;
vulfix_scan::CProgress::Clock::time_point ProgressNow() {
  return g_progressNow;
}

TEST(ProgressTest, DisabledItIsErasedAndNeverDrawnAgain) {
  using namespace std::chrono_literals;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stderr);
  const int nSavedErr = dup(STDERR_FILENO);
  ASSERT_GE(nSavedErr, 0);
  dup2(fds[1], STDERR_FILENO);
  {
    vulfix_scan::CProgress progress(true, &ProgressNow);
    progress.Update(16, 1);  // too soon: nothing yet
    g_progressNow += 1s;
    progress.Update(32, 1);
    progress.Disable();
    g_progressNow += 1s;
    progress.Update(48, 2);
    progress.Clear();
  }
  std::fflush(stderr);
  dup2(nSavedErr, STDERR_FILENO);
  close(nSavedErr);
  close(fds[1]);
  std::string strErr;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    strErr.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  EXPECT_EQ(strErr, "\r\033[K32 paths, 32 paths/s, 1 matches\r\033[K");
}

}  // namespace

// The mount table as mountinfo gives it, escapes undone, and what changed between two reads:
// mounts made, unmade, moved, and one replaced by another at the same point.
TEST(MountTableTest, ReadsTheTableAndTellsWhatChanged) {
  const std::vector<vulfix_scan::MountEntry> before = vulfix_scan::ParseMountInfo(
      "21 1 0:20 / / rw - ext4 /dev/sda rw\n"
      "30 21 0:30 / /srv/a\\040b rw shared:1 - tmpfs none rw\n"
      "31 21 0:31 / /srv/gone rw - tmpfs none rw\n"
      "32 21 0:32 / /srv/moved rw - tmpfs none rw\n"
      "33 21 0:33 / /srv/replaced rw - tmpfs none rw\n"
      "not a line of the table\n"
      "34 21 0:34 /");
  ASSERT_EQ(before.size(), 5u);
  EXPECT_EQ(before[1].nId, 30u);
  EXPECT_EQ(before[1].strPoint, "/srv/a b");
  const std::vector<vulfix_scan::MountEntry> after = vulfix_scan::ParseMountInfo(
      "21 1 0:20 / / rw - ext4 /dev/sda rw\n"
      "30 21 0:30 / /srv/a\\040b rw shared:1 - tmpfs none rw\n"
      "32 21 0:32 / /srv/elsewhere rw - tmpfs none rw\n"
      "35 21 0:35 / /srv/replaced rw - tmpfs none rw\n"
      "36 21 0:36 / /srv/new rw - tmpfs none rw\n");
  EXPECT_EQ(vulfix_scan::ChangedMountPoints(before, after),
            (std::vector<std::string>{"/srv/elsewhere", "/srv/moved", "/srv/replaced", "/srv/new",
                                      "/srv/gone"}));
  EXPECT_TRUE(vulfix_scan::ChangedMountPoints(after, after).empty());
}
