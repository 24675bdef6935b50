// The option parser and the option table, and the help, manual and completions made from it.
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

#include "cli/Docs.h"
#include "cli/OptionTable.h"
#include "cli/Options.h"

namespace {

using namespace std::string_literals;

using namespace std::string_literals;
using vulfix_scan::Options;

// Parses `vecArgs` (after the program name); `strError` holds the usage error, "" when none.
Options Parse(const std::vector<std::string>& vecArgs, std::string& strError) {
  // The list starts with a program name because ParseOptions() takes its arguments as main() does.
  // No null pointer closes the list as it would main()'s, so the parser has to go by the count it
  // is given.
  std::vector<const char*> argv = {"vulfix-scan"};
  for (const std::string& strArg : vecArgs) {
    // Only the pointer is kept. It stays good through the parse because the caller's strings
    // outlive it, even when this vector grows and moves its elements.
    argv.push_back(strArg.c_str());
  }
  Options options;
  const vulfix_scan::Status parsed =
      vulfix_scan::ParseOptions(static_cast<int>(argv.size()), argv.data(), options);
  // Written on every call, also with "" on success, so a test can pass the same variable to
  // several parses without clearing it.
  strError = parsed.Why();
  // Checked here for every test that parses through this helper: success and an empty message must
  // go together, in both directions.
  EXPECT_EQ(parsed.Ok(), strError.empty());
  return options;
}

TEST(OptionsTest, ValuesTakeEitherFormAndShortOptionsGroup) {
  std::string strError;
  // The list mixes the forms on purpose. "-l0" is -l and -0 in one group, while "-tl" is -t with
  // the value "l", since an option that takes a value uses up the rest of its word. "-E*.cache"
  // works the same way. The first operand, "r.json", is the rule document and those after it are
  // paths.
  Options options =
      Parse({"--color=never", "-l0", "-t", "f", "-tl", "--max-depth", "3", "-E*.cache",
             "--exclude=/proc", "--plugin", "p.so", "--matchers", "4", "r.json", "a", "-"},
            strError);
  EXPECT_EQ(strError, "");
  EXPECT_EQ(options.eColor, vulfix_scan::ColorMode::kNever);
  EXPECT_EQ(options.eFormat, vulfix_scan::OutputFormat::kFilesWithMatches);
  EXPECT_TRUE(options.bNull);
  // A repeated -t adds to the kinds chosen before: "-t f" sets one bit and "-tl" the other, and
  // neither replaces the other.
  EXPECT_EQ(options.nTypes, vulfix_scan::kTypeFile | vulfix_scan::kTypeLink);
  EXPECT_EQ(options.nMaxDepth, 3);
  EXPECT_EQ(options.nMatchers, 4u);
  EXPECT_EQ(options.vecExcludes, (std::vector<std::string>{"*.cache", "/proc"}));
  EXPECT_EQ(options.strPlugin, "p.so");
  EXPECT_EQ(options.strRules, "r.json");
  // A bare "-" counts as an operand, not as an option. It is accepted here because the rules come
  // from a file.
  EXPECT_EQ(options.vecPaths, (std::vector<std::string>{"a", "-"}));

  // After "--" nothing is read as an option, so a rule document whose name starts with a dash can
  // be given, and "--json" is a plain path that leaves the format alone.
  options = Parse({"--", "-r.json", "--json"}, strError);
  EXPECT_EQ(strError, "");
  EXPECT_EQ(options.strRules, "-r.json");
  EXPECT_EQ(options.vecPaths, (std::vector<std::string>{"--json"}));
}

// What grep and ripgrep users type: --color alone is auto and takes no operand as its value,
// --colour is the same option, --sort=path is --sort; --json alone is --json=native.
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
  // The word "always" was left over as the first operand and so became the rule document, which is
  // the price of taking a colour only after '='.
  EXPECT_EQ(options.strRules, "always");
  // --json alone is the native form, and takes no operand as its value either.
  options = Parse({"--json", "ecs", "d"}, strError);
  EXPECT_EQ(strError, "");
  EXPECT_EQ(options.eFormat, vulfix_scan::OutputFormat::kJson);
  EXPECT_EQ(options.eJsonForm, vulfix_scan::JsonForm::kNative);
  EXPECT_EQ(options.strRules, "ecs");
  // The target is cut at the colon: "journal" gives the kind and "/run/relay" the path. The same
  // line shows that the ecs form is allowed with --watch, where it is refused with --check and
  // --explain.
  options = Parse({"--watch", "--json=ecs", "--feed=journal:/run/relay", "r", "d"}, strError);
  EXPECT_EQ(strError, "");
  EXPECT_EQ(options.eJsonForm, vulfix_scan::JsonForm::kEcs);
  EXPECT_EQ(options.feed.eKind, vulfix_scan::FeedTarget::Kind::kJournal);
  EXPECT_EQ(options.feed.strPath, "/run/relay");
  options = Parse({"--watch", "--sync-interval", "300", "r", "d"}, strError);
  EXPECT_EQ(strError, "");
  EXPECT_EQ(options.nSyncIntervalSeconds, 300);
}

// --report takes its sources, repeated, in place of a rule document: a run of its own.
TEST(OptionsTest, AReportTakesItsSourcesAndNoDocument) {
  std::string strError;
  const vulfix_scan::Options options =
      Parse({"--report=feed.jsonl", "--report", "/var/lib/vulfix-scan-watch/www"}, strError);
  EXPECT_EQ(strError, "");
  // Both spellings, "--report=X" and "--report X", add to one list, which keeps the order given.
  EXPECT_EQ(options.vecReportSources,
            (std::vector<std::string>{"feed.jsonl", "/var/lib/vulfix-scan-watch/www"}));
  EXPECT_EQ(vulfix_scan::ModeOf(options), vulfix_scan::Mode::kReport);
}

TEST(OptionsTest, UsageErrorsNameWhatWasGiven) {
  // Each case is a whole command line with the exact message it must give, so rewording a message
  // means changing it here too. Where a line breaks a rule between options, the values themselves
  // are valid, so that the message can only come from that rule.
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
      {{"--json=yes", "r"},
       "invalid argument 'yes' for '--json': valid arguments are native and ecs"},
      {{"--json=ecs", "--check", "r"},
       "--json=ecs writes the records of a scan or a watch: not with --check or --explain"},
      {{"--json=ecs", "--explain", "r", "p"},
       "--json=ecs writes the records of a scan or a watch: not with --check or --explain"},
      {{"--feed=journal", "r", "d"}, "--feed works with --watch only"},
      {{"--watch", "--feed=", "r", "d"},
       "option '--feed' needs a target: stdout, journal, fd:N or a file"},
      {{"--watch", "--feed=fd:-1", "r", "d"},
       "invalid argument 'fd:-1' for '--feed': fd:N needs a descriptor's number"},
      {{"--state-directory=/var/lib/x", "r", "d"}, "--state-directory works with --watch only"},
      {{"--sync-interval=60", "r", "d"}, "--sync-interval works with --watch only"},
      {{"--watch", "--sync-interval=0", "r", "d"},
       "invalid argument '0' for '--sync-interval': a number of seconds from 1 is needed"},
      {{"--watch", "--sync-interval=1m", "r", "d"},
       "invalid argument '1m' for '--sync-interval': a number of seconds from 1 is needed"},
      {{"--color=sometimes", "r"},
       "invalid argument 'sometimes' for '--color': valid arguments are auto, always and never"},
      {{"-t", "q", "r"},
       "invalid argument 'q' for '--type': valid kinds are f, d, l, x, e, s, p, "
       "b and c"},
      {{"-d", "x", "r"}, "invalid argument 'x' for '--max-depth': a number is needed"},
      {{"--matchers=0", "r"}, "invalid argument '0' for '--matchers': a number from 1 is needed"},
      {{"--matchers=all", "r"},
       "invalid argument 'all' for '--matchers': a number from 1 is needed"},
      {{"-d"}, "option '-d' needs a value (N)"},
      {{"--exclude"}, "option '--exclude' needs a value (GLOB)"},
      {{}, "no rule document given"},
      {{"--strict", "r"}, "--strict works with --check only"},
      {{"--report=", "r"}, "option '--report' needs a feed's file, '-' or a state directory"},
      {{"--report=feed.jsonl", "r.json", "d"},
       "--report makes a page of what a watch wrote: no RULES.json, PATH, --check, --explain or "
       "--watch"},
      {{"r", "--no-initial-scan"}, "--no-initial-scan works with --watch only"},
      {{"--watch-with=inotify", "r", "d"}, "--watch-with works with --watch only"},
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
  // An entry with no arguments is parsed as the program name alone, a count of 1, and must ask for
  // a rule document. Suggestions go by likeness: "--jsno" is close to --json, while "--zzzzzz" is
  // close to nothing and gets no hint.
  for (const auto& test : cases) {
    std::string strError;
    Parse(test.vecArgs, strError);
    EXPECT_EQ(strError, test.pszError);
  }
}

// -q wins over the other output options wherever it stands; one of them given twice is one.
// An exclusion pattern that is malformed is a usage error that names it.
TEST(OptionsTest, AMalformedExcludeIsNamed) {
  // Each pattern stops before it is complete: a set that is never closed, or a backslash with
  // nothing after it to escape ("a\\" is two characters long). In "[]" and "[!]" the ']' stands
  // first in the set, where glob rules take it as a member and not as the end.
  for (const char* pszPattern : {"[", "a\\", "[]", "[!]", "x[a-"}) {
    std::string strError;
    Parse({"-E", pszPattern, "rules.json", "."}, strError);
    // Only the pattern has to be in the message; the wording around it is free to change.
    EXPECT_NE(strError.find(pszPattern), std::string::npos) << strError;
  }
}

// Without -q, pairs such as -c with --json are refused as a clash. With it, either order parses
// without an error and the format ends as kQuiet.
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
    // The failure message uses front(), so every case needs at least one argument.
    EXPECT_EQ(Parse(test.vecArgs, strError).eFormat, test.eFormat) << test.vecArgs.front();
    EXPECT_EQ(strError, "");
  }
}

// Bash splits --color=VALUE at '=': the completion finds the option before it and offers its
// values, as it does for --watch-with VALUE. (--color VALUE is no value of --color, which takes
// one after '=' only: tests/docs/test_completions.py drives that in each shell.)
TEST(OptionTableTest, BashCompletesAValueAfterAnEqualsSign) {
  char szScript[] = "/tmp/vulfix-scan-completion.XXXXXX";
  // mkstemp() writes the name it chose over the X's, which is why szScript is an array that can be
  // changed and not a pointer to a literal.
  const int nFd = mkstemp(szScript);
  ASSERT_GE(nFd, 0);
  const std::string strScript = vulfix_scan::BashCompletion();
  // A script written only in part would make every case below fail for the wrong reason, so the
  // test stops here.
  ASSERT_EQ(write(nFd, strScript.data(), strScript.size()), static_cast<ssize_t>(strScript.size()));
  close(nFd);
  // nWord counts from 0 with the program name as word 0. In "vulfix-scan --color = al" the word
  // being completed is number 3, "al"; with number 2 the cursor is still on the '=' and all the
  // values are offered.
  const struct {
    const char* pszWords;  // COMP_WORDS as bash splits them
    int nWord;             // COMP_CWORD
    const char* pszOffered;
  } cases[] = {
      {"vulfix-scan --color =", 2, "auto always never"},
      {"vulfix-scan --color = al", 3, "always"},
      {"vulfix-scan --watch-with ''", 2, "auto inotify fanotify"},
      {"vulfix-scan --watch-with f", 2, "fanotify"},
  };
  for (const auto& test : cases) {
    // The shell that popen() starts hands the quoted part to bash, which sources the script, sets
    // the two variables that bash itself would set on Tab, calls the completion function and
    // prints its answers joined by spaces. Standard error is merged in, so a complaint from bash
    // shows up in strOut and fails the comparison.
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
    // pclose() waits for the command and returns its wait status, which is 0 only after a normal
    // exit with status 0.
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
  // The manual page writes each dash as "\-", so a name must be escaped the same way before it is
  // looked for: "--type" becomes "\-\-type".
  auto roff = [](std::string strText) {
    std::string strOut;
    for (const char c : strText) {
      strOut += c == '-' ? "\\-"s : std::string(1, c);
    }
    return strOut;
  };
  // The loop walks the table itself, so a new option is checked in all five texts without a change
  // here.
  for (const auto* p = vulfix_scan::OptionsBegin(); p != vulfix_scan::OptionsEnd(); ++p) {
    const std::string strLong = "--"s + p->pszLong;
    EXPECT_NE(strHelp.find(strLong), std::string::npos) << strLong << " in --help";
    // The font marks on both sides tie the match to the whole name; a longer option that starts
    // with the same letters does not satisfy it.
    EXPECT_NE(strMan.find("\\fB" + roff(strLong) + "\\fR"), std::string::npos) << strLong;
    EXPECT_NE(strBash.find(strLong), std::string::npos) << strLong << " in bash";
    EXPECT_NE(strZsh.find(strLong), std::string::npos) << strLong << " in zsh";
    // fish takes a long name after -l without its dashes, so the bare name is searched for.
    EXPECT_NE(strFish.find(" -l "s + p->pszLong), std::string::npos) << strLong << " in fish";
    // A null character marks an option with no short form, and the checks below would have nothing
    // to look for.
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
  // One list offering all the kinds at once would give them a shared description, so the beginning
  // of such a list must not occur.
  EXPECT_EQ(strFish.find("-a 'f d l"), std::string::npos) << strFish;
  for (const std::string& strLine : {strHelp}) {
    std::size_t nStart = 0;
    // strLine is the whole help text, and nStart and nEnd mark one line in it. The newline is not
    // counted: a first line of 79 characters has nEnd 79 and passes, and the next starts at 80.
    for (std::size_t nEnd; (nEnd = strLine.find('\n', nStart)) != std::string::npos;
         nStart = nEnd + 1) {
      EXPECT_LE(nEnd - nStart, 79u) << strLine.substr(nStart, nEnd - nStart);
    }
  }
}

}  // namespace

// -h gives each option a line, under its task; --help the same tasks, each option in full. An
// option stands under its own group's title in both, and -h and --help parse to their forms.
TEST(OptionTableTest, HelpIsGroupedByTaskAndShortWithH) {
  const std::string strBrief = vulfix_scan::UsageText(true);
  const std::string strFull = vulfix_scan::UsageText(false);
  for (const std::string* pText : {&strBrief, &strFull}) {
    // Moves past each title once it is found, so the titles must come in the order of
    // kOptionGroups and not merely be present.
    std::size_t nAt = 0;
    for (const vulfix_scan::OptionGroup eGroup : vulfix_scan::kOptionGroups) {
      const std::string strTitle = "\n"s + vulfix_scan::OptionGroupTitle(eGroup) + ":\n";
      const std::size_t nTitle = pText->find(strTitle, nAt);
      ASSERT_NE(nTitle, std::string::npos) << strTitle << " in order";
      // A group's part of the text ends at the first blank line after its title.
      const std::size_t nNext = pText->find("\n\n", nTitle + strTitle.size());
      for (const auto* p = vulfix_scan::OptionsBegin(); p != vulfix_scan::OptionsEnd(); ++p) {
        // An option that is missing gives npos, which is less than nothing, so the check below
        // fails for it as well as for one listed under a later group.
        const std::size_t nOption = pText->find(" --"s + p->pszLong, nTitle);
        if (p->eGroup == eGroup) {
          EXPECT_LT(nOption, nNext) << p->pszLong << " under " << strTitle;
        }
      }
      nAt = nTitle + strTitle.size();
    }
  }
  // One line an option (the option's name alone on a line before it when it is long).
  const std::size_t nOptions =
      static_cast<std::size_t>(vulfix_scan::OptionsEnd() - vulfix_scan::OptionsBegin());
  // The limit is a line for each option, two for each group and 12 to spare. With 40 options in 6
  // groups, say, the text would need fewer than 40 + 12 + 12 = 64 lines.
  const std::size_t nLines =
      static_cast<std::size_t>(std::count(strBrief.begin(), strBrief.end(), '\n'));
  EXPECT_LT(nLines, nOptions + 2 * std::size(vulfix_scan::kOptionGroups) + 12) << strBrief;
  EXPECT_LT(strBrief.size() * 3, strFull.size());
  // An option's line is its first sentence, or as much of it as ends a clause: never a sentence
  // cut at a word, which says something else than the whole ("warn of each key that no path
  // under DIR", without its "meets").
  for (const auto* p = vulfix_scan::OptionsBegin(); p != vulfix_scan::OptionsEnd(); ++p) {
    std::string strSentence = p->pszHelp;
    std::size_t nEnd = strSentence.find(". ");
    // In "a... b. c" the first ". " is at 3, after another dot, so the search goes on from 4 and
    // stops at 6, which leaves "a... b". The test for nEnd > 0 keeps the index from going below
    // zero.
    while (nEnd != std::string::npos && nEnd > 0 && strSentence[nEnd - 1] == '.') {
      nEnd = strSentence.find(". ", nEnd + 1);  // an ellipsis ends no sentence
    }
    // With a single sentence nEnd is npos and substr() keeps the whole text, its full stop
    // included; that is dropped next, as the brief form prints none. back() needs at least one
    // character, so an option's help must not be empty.
    strSentence = strSentence.substr(0, nEnd);
    if (strSentence.back() == '.') {
      strSentence.pop_back();
    }
    // The two spaces before and the newline after make this match only when the line ends exactly
    // where the sentence does.
    bool bWhole = strBrief.find("  " + strSentence + "\n") != std::string::npos;
    for (const char* pszBreak : {"; ", ": ", " (", ", "}) {
      // Tries every place where a clause ends. For "print names, one a line; sort them" it would
      // accept "print names, one a line" or "print names", but not "print names, one a".
      for (std::size_t nAt = strSentence.find(pszBreak); !bWhole && nAt != std::string::npos;
           nAt = strSentence.find(pszBreak, nAt + 1)) {
        bWhole = strBrief.find("  " + strSentence.substr(0, nAt) + "\n") != std::string::npos;
      }
    }
    EXPECT_TRUE(bWhole) << "--" << p->pszLong << ": " << strSentence << "\n" << strBrief;
  }
  for (const auto& test : {std::pair<const char*, bool>{"-h", true}, {"--help", false}}) {
    // Made anew for each form, so that what -h set cannot pass for the work of --help.
    vulfix_scan::Options options;
    const char* argv[] = {"vulfix-scan", test.first};
    // Neither line names a rule document, which would be an error in an ordinary run; asking for
    // help lifts that need.
    ASSERT_TRUE(vulfix_scan::ParseOptions(2, argv, options).Ok());
    EXPECT_TRUE(options.bHelp);
    EXPECT_EQ(options.bBriefHelp, test.second) << test.first;
  }
}
