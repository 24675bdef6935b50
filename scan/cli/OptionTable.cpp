/*
 * Holds the table of command-line options, one row an option, and the small functions through
 * which a row turns the text given into a field of Options. Whoever applies an option passes the
 * row itself, the value's text and an OptionState that lives through the whole parse; this is how
 * repeated options add up and how two output options that clash find each other. The functions
 * judge one value at a time: needs between options, such as pszOnlyWith, are only declared in the
 * rows. Texts made at run time and the table itself are function-local statics, so the pointers
 * handed out through OptionsBegin and OptionsEnd stay good while the program runs.
 */
#include "cli/OptionTable.h"

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include "walk/EntryKind.h"
#include "walk/Glob.h"

namespace vulfix_scan {

namespace {

// -t's values and its help, made from the list of kinds.
const char* KindChoices() {
  // The string is static because the table's row keeps only the pointer that c_str() gives; a
  // local one would leave the row pointing at freed memory. The lambda runs once, on the first
  // call.
  static const std::string s_strChoices = [] {
    std::string strOut;
    for (const EntryKindName& kind : kEntryKinds) {
      // The space goes before a letter, and only when something already stands in strOut, so the
      // list has none at either end: letters f and d give "f d", the form pszChoices is split by.
      strOut += std::string(strOut.empty() ? "" : " ") + kind.pszLetter;
    }
    return strOut;
  }();
  return s_strChoices.c_str();
}

// Makes the help text of -t from kEntryKinds, so that a kind added there shows up in the help
// without a change here. As in KindChoices, the static string owns the bytes that the row points
// to.
const char* KindHelp() {
  static const std::string s_strHelp = [] {
    std::string strOut = "Query only entries of KIND, repeatable. KIND is ";
    for (const EntryKindName& kind : kEntryKinds) {
      // The comma is left out at kTypeFile and not at the first index, so the sentence reads right
      // only while the regular-file kind leads kEntryKinds.
      strOut +=
          std::string(kind.eBit == kTypeFile ? "" : ", ") + kind.pszLetter + " " + kind.pszWhat;
    }
    return strOut + ". Default: every entry that is not a directory.";
  }();
  return s_strHelp.c_str();
}

// "f, d, ... and c".
std::string KindLetters() {
  std::string strOut;
  for (std::size_t i = 0; i < std::size(kEntryKinds); ++i) {
    // The order of the tests matters: the first letter gets no separator even when it is also the
    // last, and only then is the last one given " and ". Three letters f, d and l come out as "f,
    // d and l", a single one as "f".
    strOut += std::string(i == 0                            ? ""
                          : i + 1 == std::size(kEntryKinds) ? " and "
                                                            : ", ") +
              kEntryKinds[i].pszLetter;
  }
  return strOut;
}

// Serves the row of -t as its pDescribeChoice. It knows the letters alone, which are what
// KindChoices offers, and not the long words that ApplyType takes as well; for other text it
// returns null, which OptionSpec allows.
const char* DescribeKind(const std::string& strChoice) {
  for (const EntryKindName& kind : kEntryKinds) {
    if (strChoice == kind.pszLetter) {
      return kind.pszWhat;
    }
  }
  // Null is a valid answer here: it says that there is no description, not that the option has
  // failed.
  return nullptr;
}

// How the rows apply their values.

// A switch: sets its field.
template <bool Options::*pField>
Status Set(const OptionSpec&, const std::string&, OptionState& state) {
  // The field is a template argument, so each switch gets a function of its own with the plain
  // signature pApply needs, and no row has to carry a pointer to its field. Giving the switch
  // twice changes nothing.
  state.options.*pField = true;
  return {};
}

// Quiet is kept beside pOutput and eOutput and never enters them, so -q with -l or --json does not
// meet the conflict test in ChooseOutput, in either order.
Status SetQuiet(const OptionSpec&, const std::string&, OptionState& state) {
  state.bQuiet = true;
  return {};
}

// An output option selecting `eFormat`: an error on a conflict with an earlier one.
template <OutputFormat eFormat>
Status ChooseOutput(const OptionSpec& spec, const std::string&, OptionState& state) {
  // Formats are compared, not rows, so the same option given twice passes. With -l and then -c,
  // pOutput is still the row of -l, and the message reads "--files-with-matches and --count cannot
  // be combined": long names, in the order given, even when short forms were typed.
  if (state.pOutput != nullptr && state.eOutput != eFormat) {
    return Status::Failure(std::string("--") + state.pOutput->pszLong + " and --" + spec.pszLong +
                           " cannot be combined");
  }
  // Only the first output option is recorded. The pointer is kept past this call, so `spec` must
  // be a row of the static table and not a temporary copy.
  if (state.pOutput == nullptr) {
    state.pOutput = &spec;
    state.eOutput = eFormat;
  }
  return {};
}

// Sets `value` to what `strValue` names among `choices`, the values of the option `spec`; a
// failure names the valid ones when it names none.
template <class T, std::size_t N>
Status ChooseValue(const OptionSpec& spec, const std::string& strValue,
                   const std::pair<const char*, T> (&choices)[N], T& value) {
  // The list of valid names grows while the search goes on and is used only when the loop ends
  // without a match, at which point it holds all N of them.
  std::string strValid;
  for (std::size_t n = 0; n < N; ++n) {
    if (strValue == choices[n].first) {
      // This is the only write to `value`, so a refused text leaves the field as it was.
      value = choices[n].second;
      return {};
    }
    // The first name is tested before the last, so a list of one has no " and ": kKinds gives
    // "sha256", and the three colour modes give "auto, always and never".
    strValid += (n == 0 ? "" : n + 1 == N ? " and " : ", ") + std::string(choices[n].first);
  }
  return Status::Failure("invalid argument '" + strValue + "' for '--" + spec.pszLong +
                         "': valid arguments are " + strValid);
}

// Whether `strValue` is a number of at most `nDigits` digits.
bool IsNumber(const std::string& strValue, std::size_t nDigits) {
  // Guards the std::sto... calls that follow it. An empty text or one without digits would make
  // them throw, as would a number too long for the type, which the digit limit rules out. They
  // would also take a sign or leading blanks, which the digits-only test refuses. Leading zeros
  // count as digits: with a limit of 4, "0008" passes and "00008" does not.
  return !strValue.empty() && strValue.size() <= nDigits &&
         strValue.find_first_not_of("0123456789") == std::string::npos;
}

Status ApplyPlugin(const OptionSpec&, const std::string& strValue, OptionState& state) {
  // Refuses an empty value, as `--plugin=` may give. Whether the file exists or can be loaded is
  // not looked at here.
  if (strValue.empty()) {
    return Status::Failure("option '--plugin' needs a file");
  }
  // Assigned and not added: when the option is repeated, the last file wins.
  state.options.strPlugin = strValue;
  return {};
}

// Takes a kind by its letter or by its word, though the message of a failure lists the letters
// only.
Status ApplyType(const OptionSpec&, const std::string& strValue, OptionState& state) {
  for (const EntryKindName& kind : kEntryKinds) {
    if (strValue == kind.pszLetter || strValue == kind.pszWord) {
      // The bit is added to those already set, so `-t f -t d` asks for both kinds, and the same
      // kind given twice is harmless.
      state.options.nTypes |= kind.eBit;
      return {};
    }
  }
  return Status::Failure("invalid argument '" + strValue + "' for '--type': valid kinds are " +
                         KindLetters());
}

// Unlike the thread and matcher counts, 0 is accepted here. The nine digits allow up to
// 999,999,999.
Status ApplyMaxDepth(const OptionSpec&, const std::string& strValue, OptionState& state) {
  if (!IsNumber(strValue, 9)) {
    return Status::Failure("invalid argument '" + strValue +
                           "' for '--max-depth': a number is needed");
  }
  state.options.nMaxDepth = std::stoll(strValue);
  return {};
}

// Takes 1 to 9999. The digit test must stay on the left of the ||, as std::stoul throws on text
// that is not a number; zero is found by value, so "0000" is refused like "0".
Status ApplyThreads(const OptionSpec&, const std::string& strValue, OptionState& state) {
  if (!IsNumber(strValue, 4) || std::stoul(strValue) == 0) {
    return Status::Failure("invalid argument '" + strValue +
                           "' for '--threads': a number from 1 is needed");
  }
  // The cast loses nothing, since four digits are at most 9999.
  state.options.nThreads = static_cast<unsigned>(std::stoul(strValue));
  return {};
}

// The same bounds and the same order of tests as ApplyThreads, for the number of processes instead
// of threads.
Status ApplyMatchers(const OptionSpec&, const std::string& strValue, OptionState& state) {
  if (!IsNumber(strValue, 4) || std::stoul(strValue) == 0) {
    return Status::Failure("invalid argument '" + strValue +
                           "' for '--matchers': a number from 1 is needed");
  }
  state.options.nMatchers = static_cast<unsigned>(std::stoul(strValue));
  return {};
}

// Checks the glob while the option is being applied, so that a malformed one is reported with the
// option's name and the text as typed.
Status ApplyExclude(const OptionSpec&, const std::string& strValue, OptionState& state) {
  if (strValue.empty()) {
    return Status::Failure("option '--exclude' needs a glob");
  }
  // What Why() returns is set in the middle of the sentence, after "holds", so it has to be a
  // phrase that names what is wrong with the glob and not a whole sentence.
  if (const Status checked = CheckGlob(strValue); !checked.Ok()) {
    return Status::Failure("option '--exclude': '" + strValue + "' holds " + checked.Why());
  }
  // Globs gather in the order given, and one given twice is kept twice.
  state.options.vecExcludes.push_back(strValue);
  return {};
}

// `--color` without a value needs no case here: its row has "auto" as pszImplied, which is looked
// up like a typed one. A repeated option overrides the earlier mode.
Status ApplyColor(const OptionSpec& spec, const std::string& strValue, OptionState& state) {
  static constexpr std::pair<const char*, ColorMode> kModes[] = {
      {"auto", ColorMode::kAuto}, {"always", ColorMode::kAlways}, {"never", ColorMode::kNever}};
  return ChooseValue(spec, strValue, kModes, state.options.eColor);
}

Status ApplyWatchWith(const OptionSpec& spec, const std::string& strValue, OptionState& state) {
  static constexpr std::pair<const char*, WatchSource> kSources[] = {
      {"auto", WatchSource::kAuto},
      {"inotify", WatchSource::kInotify},
      {"fanotify", WatchSource::kFanotify}};
  // Only the wish is stored. Which source is possible on the file systems concerned is not tested
  // here, so "fanotify" is accepted whatever the process is allowed to do.
  return ChooseValue(spec, strValue, kSources, state.options.eWatchWith);
}

// Does two jobs: it claims JSON as the output format, under the same rule as -l and -c, and then
// picks the form of the records.
Status ApplyJson(const OptionSpec& spec, const std::string& strValue, OptionState& state) {
  static constexpr std::pair<const char*, JsonForm> kForms[] = {{"native", JsonForm::kNative},
                                                                {"ecs", JsonForm::kEcs}};
  // The format is claimed first, so `-l --json=bad` reports the conflict and not the bad form.
  // ChooseOutput ignores the value it is passed.
  if (Status chosen = ChooseOutput<OutputFormat::kJson>(spec, strValue, state); !chosen.Ok()) {
    return chosen;
  }
  // A second --json agrees with the first on the format and so gets this far: with `--json
  // --json=ecs` the form given last holds.
  return ChooseValue(spec, strValue, kForms, state.options.eJsonForm);
}

Status ApplyFeed(const OptionSpec&, const std::string& strValue, OptionState& state) {
  // The forms of WHERE are left to ParseFeedTarget, whose Status is handed on as it is; this
  // function adds no text or test of its own.
  return ParseFeedTarget(strValue, state.options.feed);
}

// Refuses an empty name, which a script may pass when its variable is unset, and keeps the last of
// several. The directory itself is not opened or tested here.
Status ApplyStateDirectory(const OptionSpec&, const std::string& strValue, OptionState& state) {
  if (strValue.empty()) {
    return Status::Failure("option '--state-directory' needs a directory");
  }
  state.options.strStateDirectory = strValue;
  return {};
}

Status ApplySyncInterval(const OptionSpec&, const std::string& strValue, OptionState& state) {
  // Zero is refused, as an interval of no seconds has no meaning. Seven digits allow up to
  // 9,999,999 seconds, about 115 days.
  if (!IsNumber(strValue, 7) || std::stoll(strValue) == 0) {
    return Status::Failure("invalid argument '" + strValue +
                           "' for '--sync-interval': a number of seconds from 1 is needed");
  }
  state.options.nSyncIntervalSeconds = std::stoll(strValue);
  return {};
}

Status ApplyHash(const OptionSpec& spec, const std::string& strValue, OptionState& state) {
  // The table maps names to the value of bHash, so the one KIND simply switches hashing on, and a
  // wrong name still gets the message that ChooseValue makes for the other lists.
  static constexpr std::pair<const char*, bool> kKinds[] = {{"sha256", true}};
  return ChooseValue(spec, strValue, kKinds, state.options.bHash);
}

Status ApplyHashMaxSize(const OptionSpec&, const std::string& strValue, OptionState& state) {
  // N bytes, or N with K, M or G (powers of 1024).
  std::string strNumber = strValue;
  // The suffix is kept as a shift: 10, 20 or 30 bits multiply by 1024 once, twice or three times.
  // Zero means that no suffix was found.
  unsigned nShift = 0;
  if (!strNumber.empty()) {
    switch (strNumber.back()) {
      case 'K':
        nShift = 10;
        break;
      case 'M':
        nShift = 20;
        break;
      case 'G':
        nShift = 30;
        break;
      default:
        break;
    }
    // Only a known suffix is taken off. The "k" of "64k" stays, so the digit test below refuses
    // it; "M" alone leaves an empty text, which is refused as well. The message quotes strValue,
    // so the user sees the size as typed.
    if (nShift != 0) {
      strNumber.pop_back();
    }
  }
  if (!IsNumber(strNumber, 12)) {
    return Status::Failure("invalid argument '" + strValue +
                           "' for '--hash-max-size': a size in bytes is needed (K, M, G after it: "
                           "KiB, MiB, GiB)");
  }
  // For "64M", strNumber is "64" and nShift 20, which gives 64 * 1,048,576 = 67,108,864 bytes.
  // Without a suffix the shift is 0 and the number stands as it is; "0" is accepted.
  state.options.nHashMaxBytes = std::stoull(strNumber) << nShift;
  return {};
}

Status ApplyTree(const OptionSpec&, const std::string& strValue, OptionState& state) {
  if (strValue.empty()) {
    return Status::Failure("option '--tree' needs a directory");
  }
  // Adds to the list, as the option can be repeated. The name goes through WithSingleSlashes
  // first, so the stored text can differ from what was typed.
  state.options.vecTrees.push_back(WithSingleSlashes(strValue));
  return {};
}

// Depends on bShortForm having been set for this very option before the call, as -h and --help
// share one row and the flag alone tells them apart.
Status ApplyHelp(const OptionSpec&, const std::string&, OptionState& state) {
  state.options.bHelp = true;
  // The old value is kept in the ||, so brief help wins once -h has been seen: `-h --help` and
  // `--help -h` both end with bBriefHelp true.
  state.options.bBriefHelp = state.options.bBriefHelp || state.bShortForm;
  return {};
}

Status ApplyReload(const OptionSpec&, const std::string& strValue, OptionState& state) {
  // Only 1 to 999,999,999 passes. A sign is no digit, so negative numbers fail too; this matters
  // for an id that is to be signalled, because kill() takes 0 and negative ids to mean process
  // groups or, for -1, every process it may signal.
  if (!IsNumber(strValue, 9) || std::stoll(strValue) == 0) {
    return Status::Failure("invalid argument '" + strValue +
                           "' for '--reload': the watch's process id is needed");
  }
  state.options.nReloadPid = std::stoll(strValue);
  return {};
}

// Sources are kept in the order given. Which of the three kinds one is, a feed's file, '-' or a
// directory, is not decided here: the text is stored as it is.
Status ApplyReport(const OptionSpec&, const std::string& strValue, OptionState& state) {
  if (strValue.empty()) {
    return Status::Failure("option '--report' needs a feed's file, '-' or a state directory");
  }
  state.options.vecReportSources.push_back(strValue);
  return {};
}

// Made on first use, inside main(), not before it: -t's texts are built, and may fail to be.
const auto& Table() {
  // Rows are filled by position. After the help text come pszImplied, pszOnlyValue, pszOnlyWith,
  // pDescribeChoice and bOrFile, so the nullptrs hold places: the "path" of --sort is second and
  // thus pszOnlyValue, the "check" of --strict third and thus pszOnlyWith. One nullptr too few
  // still compiles between the text fields and changes the meaning. The order of rows counts
  // within a group; groups are listed by kOptionGroups.
  static const OptionSpec s_options[] = {
      {OptionGroup::kScan, 'L', "follow", nullptr, nullptr, Set<&Options::bFollow>,
       "Follow symbolic links below the PATHs. Loops are detected; without it a link is queried "
       "as a path of its own and not followed."},
      {OptionGroup::kScan, 't', "type", "KIND", KindChoices(), ApplyType, KindHelp(), nullptr,
       nullptr, nullptr, DescribeKind},
      {OptionGroup::kScan, 'x', "one-file-system", nullptr, nullptr, Set<&Options::bOneFileSystem>,
       "Stay on each PATH's file system. Directories on other file systems than their root's are "
       "not entered."},
      {OptionGroup::kScan, 'd', "max-depth", "N", nullptr, ApplyMaxDepth,
       "Descend at most N levels below each PATH. 1 is the root's own entries."},
      {OptionGroup::kScan, 'E', "exclude", "GLOB", nullptr, ApplyExclude,
       "Leave out entries matching GLOB, repeatable. Excluded directories are not entered. A GLOB "
       "without '/' "
       "matches a name at any depth ('*.cache'); with '/' it matches the path from the root "
       "('/proc', 'src/**/gen'); a trailing '/' matches directories only. A GLOB with a '[' that "
       "no ']' closes, or a '\\' at its end, is refused (exit 2): write \\[ for a '['."},
      {OptionGroup::kScan, 'a', "absolute-path", nullptr, nullptr, Set<&Options::bAbsolute>,
       "Make walked and given paths absolute. They are lexically normalised too, so that rules "
       "written as absolute paths meet a relative root; without it a path is queried as written."},
      {OptionGroup::kScan, 'j', "threads", "N", nullptr, ApplyThreads,
       "Walk directories on N threads. Default: the processors this process may use, at most 6; "
       "-j1 walks in the order the directories list their entries. Records come in the order "
       "matches are found."},
      {OptionGroup::kScan, '\0', "matchers", "N", nullptr, ApplyMatchers,
       "Match in N processes at once. Each asks its own plug-in, the document's rules loaded once "
       "and shared (1: this process alone). Default: as many as the processors this process may "
       "use for a document of 1,000 rules or more once many paths wait for answers, else 1. The "
       "records are the same; a scan that asks much takes a fraction of its time."},
      {OptionGroup::kOutput, '\0', "sort", nullptr, nullptr, Set<&Options::bSort>,
       "Write the records sorted by path, once the scan is done. Byte-wise order, each path once "
       "however many PATHs reach it (--sort=path says the same).",
       nullptr, "path"},
      {OptionGroup::kOutput, '0', "null", nullptr, nullptr, Set<&Options::bNull>,
       "Read and write NUL-separated paths and records. Each record ends with NUL instead of a "
       "newline (raw, unescaped, with -l)."},
      {OptionGroup::kOutput, '\0', "json", "FORM", "native ecs", ApplyJson,
       "Write JSON Lines {\"path\": ..., \"rule\": ...}; a field that is not valid UTF-8 is "
       "written as \"path_base64\"/\"rule_base64\" holding its raw bytes. With --check, write the "
       "report as one JSON object; with --explain, one object a path; with --watch and --reload, "
       "the lines on standard error as JSON Lines too. --json alone, or "
       "--json=native, writes the records in their own form; --json=ecs, a scan's or a watch's, "
       "in the Elastic Common Schema's fields.",
       "native"},
      {OptionGroup::kOutput, 'l', "files-with-matches", nullptr, nullptr,
       ChooseOutput<OutputFormat::kFilesWithMatches>, "Print only the matching paths."},
      {OptionGroup::kOutput, 'c', "count", nullptr, nullptr, ChooseOutput<OutputFormat::kCount>,
       "Print only the number of matching paths."},
      {OptionGroup::kOutput, 'q', "quiet", nullptr, nullptr, SetQuiet,
       "Print nothing; stop at the first match. Wins over --json, -l and -c wherever it stands; "
       "those three exclude each other."},
      {OptionGroup::kOutput, '\0', "silent", nullptr, nullptr, SetQuiet, "The same as --quiet."},
      {OptionGroup::kOutput, '\0', "color", "WHEN", "auto always never", ApplyColor,
       "Highlight the winning key in each matching path. WHEN is auto (standard output is a "
       "terminal, "
       "TERM is not 'dumb' and NO_COLOR is unset), always or never; --color alone means auto, "
       "and --colour is the same option. Default: auto.",
       "auto"},
      {OptionGroup::kOutput, '\0', "line-buffered", nullptr, nullptr, Set<&Options::bLineBuffered>,
       "Flush each record as it is written, also into a pipe or a file (always done on a "
       "terminal)."},
      {OptionGroup::kOutput, '\0', "no-progress", nullptr, nullptr, Set<&Options::bNoProgress>,
       "Draw no progress line. It is drawn only when standard error is a terminal, and cleared "
       "before each record that goes to that terminal."},
      {OptionGroup::kOutput, '\0', "stats", nullptr, nullptr, Set<&Options::bStats>,
       "Write counts and times to standard error. Rules loaded, paths queried and matched, time "
       "and "
       "rate."},
      {OptionGroup::kCheck, '\0', "check", nullptr, nullptr, Set<&Options::bCheck>,
       "Validate RULES.json and each further document given. No scan: each given in place of the "
       "PATHs is checked, and reported as FILE:LINE:COLUMN: warning: ... skipped members, "
       "duplicate keys, rules shadowed by an "
       "earlier key contained in theirs and dormant rules (an empty file name); no scan. The exit "
       "status is the worst of the documents'."},
      {OptionGroup::kCheck, '\0', "strict", nullptr, nullptr, Set<&Options::bStrict>,
       "With --check, exit 1 when anything is reported.", nullptr, nullptr, "check"},
      {OptionGroup::kCheck, '\0', "tree", "DIR", nullptr, ApplyTree,
       "With --check, warn of keys no path under DIR meets, repeatable. A key with a "
       "file name that ends no path a scan of DIR would ask about (with the same -a, -x, -E, -t, "
       "-d and -L) fires on none of them: a typing slip, or rules written for another tree.",
       nullptr, nullptr, "check"},
      {OptionGroup::kCheck, '\0', "explain", nullptr, nullptr, Set<&Options::bExplain>,
       "Tell why each PATH matches, or not. Its file name, whether it passes the file-name filter, "
       "the rule that "
       "wins, the later rules that also occur in it and whether a scan would ask the plug-in "
       "about it; no walk. A PATH of '-' reads the paths from standard input, as a scan does."},
      {OptionGroup::kWatch, '\0', "watch", nullptr, nullptr, Set<&Options::bWatch>,
       "Keep running after the walk, the matches reported kept true. Report each file that "
       "comes to match as it is written, made or moved in, and withdraw each match that ends "
       "(PATH<TAB>\\withdrawn; {\"event\":\"clear\"} with --json). RULES.json is loaded again "
       "when it, or a link on the way to it, is rewritten or replaced, or on SIGHUP; each load is "
       "logged and reconciled with what the watch knows of the tree, the paths the new rules may "
       "answer asked again (a walk of every PATH when it cannot know: see --reload-walks). SIGUSR1 "
       "logs its state, SIGUSR2 sends the live set "
       "again; SIGINT and SIGTERM end it."},
      {OptionGroup::kWatch, '\0', "no-initial-scan", nullptr, nullptr,
       Set<&Options::bNoInitialScan>,
       "With --watch, skip the first walk: report only what changes from now on.", nullptr, nullptr,
       "watch"},
      {OptionGroup::kWatch, '\0', "reload-walks", nullptr, nullptr, Set<&Options::bReloadWalks>,
       "With --watch, walk every PATH again at each load. Without it, a load is reconciled with "
       "the names the watch keeps of the tree, which its events keep true; this is for a file "
       "system whose changes the kernel does not all report (one written from elsewhere over "
       "the network).",
       nullptr, nullptr, "watch"},
      {OptionGroup::kWatch, '\0', "watch-with", "SOURCE", "auto inotify fanotify", ApplyWatchWith,
       "With --watch, learn of changes from SOURCE. 'inotify' sets a watch on every directory; "
       "'fanotify' marks each file system under the PATHs once, which needs root (CAP_SYS_ADMIN) "
       "and Linux 5.9; 'auto', the default, takes fanotify where it is allowed for every PATH's "
       "file system and inotify otherwise. The line that starts the watch says which, and why.",
       nullptr, nullptr, "watch"},
      {OptionGroup::kWatch, '\0', "hash", "KIND", "sha256", ApplyHash,
       "With --watch --json, give each match and change record of a regular file the SHA-256 of "
       "what it holds ('sha256', the one KIND), made beside the watch's loop by a bounded pool. "
       "A record waits for its digest, and later records of its path wait behind it; a file "
       "that cannot be hashed says why instead ('unhashed').",
       nullptr, nullptr, "watch"},
      {OptionGroup::kWatch, '\0', "hash-max-size", "SIZE", nullptr, ApplyHashMaxSize,
       "With --hash, hash no file larger than SIZE bytes (K, M, G after it: KiB, MiB, GiB); its "
       "records say 'unhashed':'size'. Default: 64M.",
       nullptr, nullptr, "hash"},
      {OptionGroup::kService, '\0', "feed", "WHERE", "stdout journal", ApplyFeed,
       "With --watch, write the records to WHERE. 'stdout' (the default), 'journal' (one entry "
       "of the journal a record, through its native socket, with fields of its own; "
       "'journal:SOCKET' through another socket), 'fd:N' (a descriptor open for writing) or a "
       "file, appended to.",
       nullptr, nullptr, "watch", nullptr, true},
      {OptionGroup::kService, '\0', "sync-interval", "SECONDS", nullptr, ApplySyncInterval,
       "Write a sync record every SECONDS (--watch --json). The count and digest of the live "
       "matches, every SECONDS besides those after each walk of everything, so that a consumer "
       "checks "
       "its view between reloads. SIGUSR2 sends the whole live set again, between a snapshot "
       "record and a sync, for a consumer that joins a running watch.",
       nullptr, nullptr, "watch"},
      {OptionGroup::kService, '\0', "state-directory", "DIR", nullptr, ApplyStateDirectory,
       "Keep the watch's generation in DIR (--watch). In DIR/generation, counted past at each "
       "start, so that the records of a later run sort after those of an earlier one whatever the "
       "clock says. DIR must be the watch's user's, and no one else may write it. Default: the "
       "first directory of $STATE_DIRECTORY (systemd's StateDirectory=), else none (the "
       "generation is the clock's).",
       nullptr, nullptr, "watch"},
      {OptionGroup::kService, '\0', "reload", "PID", nullptr, ApplyReload,
       "Ask the watch of process PID to reload, and wait for its answer. It is sent SIGHUP, and "
       "its answer waited for, 80 s at most, in its state directory (--state-directory, else "
       "$STATE_DIRECTORY): exit 0 once the document is loaded and its walk done, 2 when it was "
       "refused (the rules in force stay) or no answer came. A process that is no watch of "
       "vulfix-scan is sent nothing (exit 2). A unit's ExecReload= runs it, so that systemctl "
       "reload says whether the reload worked; with --json, as the units give it, each of its "
       "lines is a JSON line, as a watch's are."},
      {OptionGroup::kService, '\0', "report", "SOURCE", nullptr, ApplyReport,
       "Write a page of one host, in HTML, to standard output, and no scan. SOURCE is what a "
       "watch wrote: its feed's file (--feed=FILE, or '-' for standard input), an export of the "
       "journal (journalctl -o json -u UNIT), or its state directory, whose baseline is compared "
       "with the files as they are now; repeatable. The page shows the live matches by rule, "
       "whether the last sync agreed, the recent changes and who made them, and what changed "
       "while the watch was stopped.",
       nullptr, nullptr, nullptr, nullptr, true},
      {OptionGroup::kOther, '\0', "plugin", "FILE", nullptr, ApplyPlugin,
       "Load the plug-in FILE. Default: $VULFIX_PLUGIN, else libmorvilVulFix.so installed or built "
       "beside this program."},
      {OptionGroup::kOther, 'h', "help", nullptr, nullptr, ApplyHelp,
       "Show the help and exit. -h: a line an option; --help: all of it."},
      {OptionGroup::kOther, 'V', "version", nullptr, nullptr, Set<&Options::bVersion>,
       "Show the version and exit."},
  };
  // Returned through `auto&`, the table keeps its array type and so its length, which std::end
  // needs; as a plain pointer the length would be lost.
  return s_options;
}

}  // namespace

const char* OptionGroupTitle(OptionGroup eGroup) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a group is added. kOther breaks out to the last return, which also gives a title for a
  // value outside the enum.
  switch (eGroup) {
    case OptionGroup::kScan:
      return "Scanning (what is walked and asked)";
    case OptionGroup::kCheck:
      return "Checking a rule document, explaining a path";
    case OptionGroup::kWatch:
      return "Watching (--watch)";
    case OptionGroup::kOutput:
      return "Output";
    case OptionGroup::kService:
      return "As a service (the feed, its state, reloads)";
    case OptionGroup::kOther:
      break;
  }
  return "Other";
}

// The first call to this or to OptionsEnd builds the table, and later ones return the same array.
// Rows can therefore be kept by address, as OptionState::pOutput does.
const OptionSpec* OptionsBegin() {
  return std::begin(Table());
}

// One past the last row, for use as the end of a loop and not to be read. It comes from the
// array's own length, so adding a row needs no count to be changed.
const OptionSpec* OptionsEnd() {
  return std::end(Table());
}

}  // namespace vulfix_scan
