// The pieces of vulfix-scan on their own: the option parser and its table, the record escaping,
// the JSON and base64 writers, the exclusion globs, and the documents made from the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Docs.h"
#include "Glob.h"
#include "OptionTable.h"
#include "Options.h"
#include "Output.h"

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

TEST(OptionsTest, UsageErrorsNameWhatWasGiven) {
  const struct {
    std::vector<std::string> vecArgs;
    const char* pszError;
  } cases[] = {
      {{"--bogus=1", "r"}, "unrecognized option '--bogus=1'"},
      {{"--jsno", "r"}, "unrecognized option '--jsno' (did you mean --json?)"},
      {{"--colour=never", "r"}, "unrecognized option '--colour=never' (did you mean --color?)"},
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
      {{"--check", "r", "p"}, "--check takes the rule document only"},
      {{"--strict", "r"}, "--strict works with --check only"},
      {{"--explain", "r"}, "--explain needs at least one PATH"},
      {{"--check", "-c", "r"}, "--check writes a report: only --json or -q go with it"},
      {{"-", "a", "-"}, "the rules and the paths cannot both come from standard input"},
      {{"-"}, "the rules and the paths cannot both come from standard input"},
  };
  for (const auto& test : cases) {
    std::string strError;
    Parse(test.vecArgs, strError);
    EXPECT_EQ(strError, test.pszError);
  }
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
      {"plain/path.txt", "plain/path.txt"},       {"tab\there", "tab\\there"},
      {"new\nline\r", "new\\nline\\r"},           {"back\\slash", "back\\\\slash"},
      {"nul\0x\x1f\x7f"s, "nul\\x00x\\x1f\\x7f"}, {"\xC3\xA9 \xFF", "\xC3\xA9 \xFF"},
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
