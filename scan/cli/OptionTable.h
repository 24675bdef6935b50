// The options of vulfix-scan, in one table: the parser, --help, the manual page and the shell
// completions are all made from it.
#ifndef MORVILVULFIX_SCAN_CLI_OPTIONTABLE_H_
#define MORVILVULFIX_SCAN_CLI_OPTIONTABLE_H_

#include <cstddef>

#include <string>

#include "Status.h"
#include "cli/Options.h"

namespace vulfix_scan {

struct OptionSpec;

// The tasks --help and the manual page list the options under, in their order.
enum class OptionGroup { kScan, kCheck, kWatch, kOutput, kService, kOther };
// "Scanning: what is walked and asked", ...
const char* OptionGroupTitle(OptionGroup eGroup);
inline constexpr OptionGroup kOptionGroups[] = {OptionGroup::kScan,    OptionGroup::kCheck,
                                                OptionGroup::kWatch,   OptionGroup::kOutput,
                                                OptionGroup::kService, OptionGroup::kOther};

// What the parse has gathered so far, for the option rows to apply their values to.
struct OptionState {
  explicit OptionState(Options& parsed) : options(parsed) {}

  Options& options;
  bool bShortForm = false;  // the option being applied was written in its short form (-h)
  // The output options as given: -q wins wherever it stands, as in grep; two of the others that
  // differ are an error naming both, whatever their order.
  bool bQuiet = false;
  const OptionSpec* pOutput = nullptr;  // the first of --json, -l, -c given
  OutputFormat eOutput = OutputFormat::kText;
};

// One option: how it is written, what --help, the manual page and the completions say of it, and
// what it does. An option's row is all a new option needs, besides the field its value lands in.
struct OptionSpec {
  OptionGroup eGroup;      // the task --help lists it under
  char cShort;             // '\0': long form only
  const char* pszLong;     // without the leading "--"
  const char* pszValue;    // the value's name in the help ("N", "GLOB"), or null: takes no value
  const char* pszChoices;  // the values a completion offers, separated by spaces, or null
  // Applies the option, with `strValue` its value when it takes one (else empty), to `state`;
  // a failure says why the value is refused.
  Status (*pApply)(const OptionSpec& spec, const std::string& strValue, OptionState& state);
  const char* pszHelp;  // one sentence or two, no line breaks
  // Taken as the value when the long form comes without '=VALUE' (--color alone: "auto"); null:
  // the value is the next argument.
  const char* pszImplied = nullptr;
  // For an option without a value: the one value its long form also takes after '=', meaning
  // the same (--sort=path), or null.
  const char* pszOnlyValue = nullptr;
  // The long name of the option without which this one is a usage error ("check" for --strict:
  // "--strict works with --check only"), or null.
  const char* pszOnlyWith = nullptr;
  // What one of pszChoices means, in a few words, for a completion that shows it beside the
  // value ("regular file" for -t f); null, or returning null, when the option does not say.
  const char* (*pDescribeChoice)(const std::string& strChoice) = nullptr;
  // Whether a file may stand for the value, besides pszChoices (--feed=FILE, --report=SOURCE): a
  // completion offers the files too.
  bool bOrFile = false;
};

// Every option, in the order --help lists them within their groups.
const OptionSpec* OptionsBegin();
const OptionSpec* OptionsEnd();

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
