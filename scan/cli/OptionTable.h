// The options of vulfix-scan, in one table: the parser, --help, the manual page and the shell
// completions are all made from it.
#ifndef MORVILVULFIX_SCAN_CLI_OPTIONTABLE_H_
#define MORVILVULFIX_SCAN_CLI_OPTIONTABLE_H_

#include <cstddef>

#include <string>

namespace vulfix_scan {

enum class OptionId {
  kPlugin,
  kFollow,
  kType,
  kOneFileSystem,
  kMaxDepth,
  kExclude,
  kAbsolutePath,
  kThreads,
  kSort,
  kNull,
  kJson,
  kFilesWithMatches,
  kCount,
  kQuiet,
  kSilent,
  kColor,
  kLineBuffered,
  kNoProgress,
  kStats,
  kCheck,
  kStrict,
  kExplain,
  kWatch,
  kNoInitialScan,
  kWatchWith,
  kHelp,
  kVersion,
};

struct OptionSpec {
  OptionId eId;
  char cShort;             // '\0': long form only
  const char* pszLong;     // without the leading "--"
  const char* pszValue;    // the value's name in the help ("N", "GLOB"), or null: takes no value
  const char* pszChoices;  // the values a completion offers, separated by spaces, or null
  const char* pszHelp;     // one sentence or two, no line breaks
  // Taken as the value when the long form comes without '=VALUE' (--color alone: "auto"); null:
  // the value is the next argument.
  const char* pszImplied = nullptr;
  // For an option without a value: the one value its long form also takes after '=', meaning
  // the same (--sort=path), or null.
  const char* pszOnlyValue = nullptr;
};

// Every option, in the order --help lists them.
const OptionSpec* OptionsBegin();
const OptionSpec* OptionsEnd();

// What the value `strChoice` of the option `eId` means, in a few words, for a completion that
// shows it beside the value ("regular file" for -t f); null when the option does not say.
const char* ChoiceHelp(OptionId eId, const std::string& strChoice);

// The prose that --help and the manual page share: paragraphs separated by blank lines, no
// other line breaks.
struct UsageProse {
  const char* pszSynopsis;     // "vulfix-scan [OPTION]... RULES.json [PATH]..."
  const char* pszSummary;      // one line
  const char* pszDescription;  // what it does with RULES.json and each PATH
  const char* pszRecords;      // what a record looks like
  const char* pszExitStatus;
  const char* pszMatchingBrief;  // how a path meets a rule, in two sentences (--help)
  const char* pszMatching;       // the same at length (the manual page)
  const char* pszDocument;       // the rule document's format
  const char* pszWatch;          // --watch: its records, signals, exit status (the manual page)
  const char* pszSeeAlso;        // related manual pages, "name(section), ..."
};
const UsageProse& Prose();

// A few command lines and what each does, for --help and the manual page.
struct UsageExample {
  const char* pszCommand;
  const char* pszWhat;
};
const UsageExample* ExamplesBegin();
const UsageExample* ExamplesEnd();

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_CLI_OPTIONTABLE_H_
