/*
 * Turns the argument vector into an Options value in two stages. ParseOptions first walks the
 * words, looks each option up in the option table and lets the table entry's own handler store the
 * result, while operands are set aside. Once all words are read, it settles the output format,
 * splits the operands into rule document and paths, and refuses combinations that make no sense
 * together. ModeOf then reads the finished Options and names the one thing the run does. The
 * remaining functions supply defaults, suggestions for mistyped names, path tidying and the
 * reading of a feed target.
 */
#include "cli/Options.h"

#include <sched.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "cli/OptionTable.h"

namespace vulfix_scan {

namespace {

// The result points into the table itself, not at a copy, which lets ParseOptions turn it into an
// index by subtracting OptionsBegin(). Null means no entry has exactly this name; abbreviations
// are not expanded.
const OptionSpec* FindLong(const std::string& strName) {
  const OptionSpec* pSpec = std::find_if(OptionsBegin(), OptionsEnd(),
                                         [&](const OptionSpec& s) { return strName == s.pszLong; });
  return pSpec == OptionsEnd() ? nullptr : pSpec;
}

const OptionSpec* FindShort(char c) {
  const OptionSpec* pSpec = std::find_if(OptionsBegin(), OptionsEnd(),
                                         [&](const OptionSpec& s) { return s.cShort == c; });
  return pSpec == OptionsEnd() ? nullptr : pSpec;
}

std::string Display(const OptionSpec& spec) {
  return std::string("--") + spec.pszLong;
}

// Counts the insertions, deletions and substitutions that turn `a` into `b`, keeping one row of
// the usual table instead of all of it. Two swapped letters cost 2: "srot" against "sort" gives 2.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> vecRow(b.size() + 1);
  // Row zero: reaching the first j characters of `b` from an empty string takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) {
    vecRow[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The cell up and to the left is about to be overwritten, so it is carried in a variable. For
    // "ab" against "b" the row goes from 0 1 to 1 1 to 2 1, and the answer is the last cell, 1.
    std::size_t nDiagonal = vecRow[0];
    vecRow[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before the cell is replaced, because it is the diagonal neighbour of the next
      // column.
      const std::size_t nAbove = vecRow[j];
      vecRow[j] =
          std::min({vecRow[j] + 1, vecRow[j - 1] + 1, nDiagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      nDiagonal = nAbove;
    }
  }
  return vecRow[b.size()];
}

// Takes both the word as typed, for the message, and the bare name, for the search: a word such as
// --name=VALUE is quoted whole, but its value must not count as edits.
std::string Unknown(const std::string& strArg, const std::string& strName) {
  std::string strError = "unrecognized option '" + strArg + "'";
  const std::string strClosest = ClosestOption(strName);
  if (!strClosest.empty()) {
    strError += " (did you mean --" + strClosest + "?)";
  }
  return strError;
}

}  // namespace

// A failed affinity query counts as one processor. With 16 processors allowed the result is 6,
// with 4 it is 4.
unsigned DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int nCpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::max(1u, std::min(kMaxDefaultThreads, static_cast<unsigned>(nCpus)));
}

unsigned DefaultMatchers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int nCpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  // Unlike DefaultThreads, this has no upper bound. The floor of 1 is applied while the number is
  // still signed, before the cast.
  return static_cast<unsigned>(std::max(1, nCpus));
}

// Scans the whole table and keeps the smallest distance below 3. The comparison is strict, so
// among equally close names the one listed first wins.
std::string ClosestOption(const std::string& strName) {
  std::string strBest;
  std::size_t nBest = 3;  // at most two edits away
  for (const OptionSpec* p = OptionsBegin(); p != OptionsEnd(); ++p) {
    const std::string strLong = p->pszLong;
    std::size_t nDistance = EditDistance(strName, strLong);
    // Someone who types the start of a long name is many edits away from it: "rel" is 3 from
    // "reload" and would be turned down, but as a prefix it counts as 1. Under three letters a
    // prefix says too little, and the plain distance decides.
    if (strName.size() >= 3 && strLong.compare(0, strName.size(), strName) == 0) {
      nDistance = 1;  // a prefix of a known name
    }
    if (nDistance < nBest) {
      nBest = nDistance;
      strBest = strLong;
    }
  }
  return strBest;
}

Status ParseOptions(int argc, const char* const* argv, Options& options) {
  std::vector<std::string> vecOperands;
  OptionState state(options);
  // One flag for each table entry, at the entry's index. It records that an option was given at
  // all, which the values in Options cannot show when the value given equals the default.
  std::vector<bool> vecGiven(static_cast<std::size_t>(OptionsEnd() - OptionsBegin()));
  // `spec` must be a reference into the table, since its address yields the index. The short or
  // long form is noted in `state` before the handler runs, so that the handler can see it.
  const auto apply = [&](const OptionSpec& spec, const std::string& strValue, bool bShort) {
    vecGiven[static_cast<std::size_t>(&spec - OptionsBegin())] = true;
    state.bShortForm = bShort;
    return spec.pApply(spec, strValue, state);
  };
  bool bOptionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    // Operands may stand between options. A lone "-" is an operand (standard input), and so is an
    // empty word; after "--" every word is one, even a second "--".
    if (bOptionsEnded || strArg == "-" || strArg.empty() || strArg[0] != '-') {
      vecOperands.push_back(strArg);
      continue;
    }
    if (strArg == "--") {
      bOptionsEnded = true;
      continue;
    }
    if (strArg.compare(0, 2, "--") == 0) {
      // The first '=' ends the name, so a value may itself contain '='. In "--json=ecs" it is at
      // 6, and the name is the 6 - 2 = 4 characters from position 2.
      const std::string::size_type nEquals = strArg.find('=');
      std::string strName =
          strArg.substr(2, nEquals == std::string::npos ? std::string::npos : nEquals - 2);
      if (strName == "colour") {
        strName = "color";  // both spellings, as grep takes them
      }
      const OptionSpec* pSpec = FindLong(strName);
      if (pSpec == nullptr) {
        return Status::Failure(Unknown(strArg, strName));
      }
      std::string strValue;
      // An option without a value still accepts --name=X when X is its pszOnlyValue. The handler
      // is then called with an empty value, just as for the bare --name.
      if (pSpec->pszValue == nullptr) {
        if (nEquals != std::string::npos &&
            (pSpec->pszOnlyValue == nullptr || strArg.substr(nEquals + 1) != pSpec->pszOnlyValue)) {
          std::string strError = "option '" + Display(*pSpec) + "' takes no value";
          if (pSpec->pszOnlyValue != nullptr) {
            strError += std::string(" (or '") + pSpec->pszOnlyValue + "', the only one there is)";
          }
          return Status::Failure(strError);
        }
      } else if (nEquals != std::string::npos) {
        strValue = strArg.substr(nEquals + 1);
      } else if (pSpec->pszImplied != nullptr) {
        // An option with an implied value takes another one only after '='. In "--name VALUE" the
        // next word is left alone and is parsed as a word of its own.
        strValue = pSpec->pszImplied;
      } else if (i + 1 < argc) {
        // The next word is consumed whatever it looks like, even if it starts with '-'. Advancing
        // `i` keeps the loop from reading it again.
        strValue = argv[++i];
      } else {
        return Status::Failure("option '" + Display(*pSpec) + "' needs a value (" +
                               pSpec->pszValue + ")");
      }
      if (Status applied = apply(*pSpec, strValue, false); !applied.Ok()) {
        return applied;
      }
      continue;
    }
    // Each letter is an option until one takes a value: "-l0" applies 'l', then '0'. For an option
    // that takes a value, the rest of the word is that value, or the next word when nothing is
    // left.
    for (std::size_t n = 1; n < strArg.size(); ++n) {
      const OptionSpec* pSpec = FindShort(strArg[n]);
      if (pSpec == nullptr) {
        return Status::Failure(std::string("invalid option -- '") + strArg[n] + "'");
      }
      std::string strValue;
      if (pSpec->pszValue != nullptr) {
        if (n + 1 < strArg.size()) {
          strValue = strArg.substr(n + 1);
        } else if (i + 1 < argc) {
          strValue = argv[++i];
        } else {
          return Status::Failure(std::string("option '-") + strArg[n] + "' needs a value (" +
                                 pSpec->pszValue + ")");
        }
        // The word is used up by the value, so its letters must not be read as further options.
        n = strArg.size();
      }
      if (Status applied = apply(*pSpec, strValue, true); !applied.Ok()) {
        return applied;
      }
    }
  }
  // Settled after the loop so that quiet wins over any other output format, whichever came first
  // on the command line.
  options.eFormat = state.bQuiet ? OutputFormat::kQuiet : state.eOutput;
  // Returns before the operands are looked at, so help and version need no rule document. An error
  // in the words themselves has already been returned by then.
  if (options.bHelp || options.bVersion) {
    return {};
  }
  // The reload and report modes take no rule document, so both must return before the operand
  // check below; strRules and vecPaths keep the values they came in with.
  if (options.nReloadPid > 0) {
    if (!vecOperands.empty() || options.bCheck || options.bExplain || options.bWatch) {
      return Status::Failure(
          "--reload PID asks a running watch: no RULES.json, PATH, --check, --explain or --watch");
    }
    return {};
  }
  if (!options.vecReportSources.empty()) {
    if (!vecOperands.empty() || options.bCheck || options.bExplain || options.bWatch) {
      return Status::Failure(
          "--report makes a page of what a watch wrote: no RULES.json, PATH, --check, --explain "
          "or --watch");
    }
    return {};
  }
  if (vecOperands.empty()) {
    return Status::Failure("no rule document given");
  }
  options.strRules = vecOperands.front();
  options.vecPaths.assign(vecOperands.begin() + 1, vecOperands.end());
  if (options.bCheck && options.bExplain) {
    return Status::Failure("--check and --explain cannot be combined");
  }
  // Runs over the table, not the command line, so with several such faults the one listed first in
  // the table is reported. An entry whose pszOnlyWith names no known option is not checked.
  for (const OptionSpec* pSpec = OptionsBegin(); pSpec != OptionsEnd(); ++pSpec) {
    const OptionSpec* pNeeded =
        pSpec->pszOnlyWith != nullptr ? FindLong(pSpec->pszOnlyWith) : nullptr;
    if (pNeeded != nullptr && vecGiven[static_cast<std::size_t>(pSpec - OptionsBegin())] &&
        !vecGiven[static_cast<std::size_t>(pNeeded - OptionsBegin())]) {
      return Status::Failure(Display(*pSpec) + " works with " + Display(*pNeeded) + " only");
    }
  }
  if (options.eFormat == OutputFormat::kJson && options.eJsonForm == JsonForm::kEcs &&
      (options.bCheck || options.bExplain)) {
    return Status::Failure(
        "--json=ecs writes the records of a scan or a watch: not with "
        "--check or --explain");
  }
  if (options.bWatch &&
      (options.bCheck || options.bExplain || options.bSort ||
       options.eFormat == OutputFormat::kFilesWithMatches ||
       options.eFormat == OutputFormat::kCount || options.eFormat == OutputFormat::kQuiet)) {
    return Status::Failure(
        "--watch reports matches and their withdrawals as they come: not with --check, "
        "--explain, --sort, -c, -q or -l");
  }
  // A watch needs real directories and a document it can read again, so "-" is refused in both
  // places, as is an empty path list, which would mean paths from standard input.
  if (options.bWatch && (options.vecPaths.empty() || options.strRules == "-" ||
                         std::find(options.vecPaths.begin(), options.vecPaths.end(), "-") !=
                             options.vecPaths.end())) {
    return Status::Failure("--watch needs a rule document file and the directories to watch");
  }
  if (options.bExplain && options.vecPaths.empty()) {
    return Status::Failure("--explain needs at least one PATH");
  }
  if (options.bCheck && options.eFormat != OutputFormat::kText &&
      options.eFormat != OutputFormat::kJson && options.eFormat != OutputFormat::kQuiet) {
    return Status::Failure("--check writes a report: only --json or -q go with it");
  }
  const bool bPathsFromInput =
      options.vecPaths.empty() ||
      std::find(options.vecPaths.begin(), options.vecPaths.end(), "-") != options.vecPaths.end();
  // Standard input can be read for one purpose only. --check and --explain are exempt: "--check -"
  // has no paths yet reads just the document there.
  if (!options.bCheck && !options.bExplain && options.strRules == "-" && bPathsFromInput) {
    return Status::Failure("the rules and the paths cannot both come from standard input");
  }
  if (!options.bExplain) {  // --explain asks about the texts as given
    for (std::string& strPath : options.vecPaths) {
      strPath = WithSingleSlashes(strPath);
    }
  }
  return {};
}

// Copies the text and drops a '/' that follows another. At most one can then be left at the end,
// so a single pop_back is enough: "//srv///www/" becomes "/srv/www", and "///" becomes "/".
std::string WithSingleSlashes(const std::string& strPath) {
  std::string strOut;
  strOut.reserve(strPath.size());
  for (const char c : strPath) {
    if (c != '/' || strOut.empty() || strOut.back() != '/') {
      strOut += c;
    }
  }
  if (strOut.size() > 1 && strOut.back() == '/') {
    strOut.pop_back();
  }
  return strOut;
}

// The tests run in the order of ParseOptions' early returns. That matters for help, version,
// reload and report: with those, parsing stopped before the later combination checks, so other
// mode flags may still be set.
Mode ModeOf(const Options& options) {
  if (options.bHelp) {
    return Mode::kHelp;
  }
  if (options.bVersion) {
    return Mode::kVersion;
  }
  if (options.nReloadPid > 0) {
    return Mode::kReload;
  }
  if (!options.vecReportSources.empty()) {
    return Mode::kReport;
  }
  if (options.bCheck) {
    return Mode::kCheck;
  }
  if (options.bExplain) {
    return Mode::kExplain;
  }
  return options.bWatch ? Mode::kWatch : Mode::kScan;
}

// Resets `target` first, so nothing of an earlier value survives. Read it only after success: a
// refused "journal:x" leaves the kind and path already filled in.
Status ParseFeedTarget(const std::string& strWhere, FeedTarget& target) {
  target = FeedTarget{};
  if (strWhere.empty()) {
    return Status::Failure("option '--feed' needs a target: stdout, journal, fd:N or a file");
  }
  if (strWhere == "stdout" || strWhere == "-") {
    return {};
  }
  if (strWhere == "journal") {
    target.eKind = FeedTarget::Kind::kJournal;
    target.strPath = kJournalSocket;
    return {};
  }
  if (strWhere.compare(0, 8, "journal:") == 0) {
    target.eKind = FeedTarget::Kind::kJournal;
    target.strPath = strWhere.substr(8);
    if (target.strPath.empty() || target.strPath[0] != '/') {
      return Status::Failure("invalid argument '" + strWhere +
                             "' for '--feed': journal:SOCKET needs the socket's absolute path");
    }
    return {};
  }
  if (strWhere.compare(0, 3, "fd:") == 0) {
    const std::string strNumber = strWhere.substr(3);
    // The digit test turns away signs and spaces, which std::stoi would accept, and the limit of
    // nine digits keeps the number at 999999999 or less, within a 32-bit int, so the conversion
    // below cannot throw.
    if (strNumber.empty() || strNumber.size() > 9 ||
        strNumber.find_first_not_of("0123456789") != std::string::npos) {
      return Status::Failure("invalid argument '" + strWhere +
                             "' for '--feed': fd:N needs a descriptor's number");
    }
    target.eKind = FeedTarget::Kind::kDescriptor;
    target.nFd = std::stoi(strNumber);
    return {};
  }
  // Whatever matched none of the forms above is a file name. A file that is really called "stdout"
  // or "journal" can be reached as "./stdout" or "./journal".
  target.eKind = FeedTarget::Kind::kFile;
  target.strPath = strWhere;
  return {};
}

}  // namespace vulfix_scan
