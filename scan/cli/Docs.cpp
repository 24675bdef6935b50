/*
 * Builds the program's user-facing texts as strings: help, man page, feed table rows and three
 * completion scripts. Each public function walks the tables behind the Begin/End pointers afresh
 * and keeps nothing between calls, so they can be called in any order. The outputs differ mainly
 * in escaping: AppendWrapped lays out terminal text, Roff escapes for the man page, SingleQuoted
 * for the shells, and Brief shortens an option's help. In an option's entry a null pszValue means
 * that it takes no value, a non-null pszImplied that the value may be left out, a null pszChoices
 * that there is no fixed word list, and a cShort of '\0' that there is no short form.
 */
#include "cli/Docs.h"

#include <sstream>

#include "cli/FeedFormat.h"
#include "cli/OptionTable.h"

namespace vulfix_scan {

namespace {

// Counted in bytes, as are all widths here, so a character of several bytes takes up more than the
// one column it shows.
constexpr std::size_t kHelpWidth = 79;
// The column where an option's help starts, which leaves 79 - 26 = 53 columns for the text;
// OneLine is given that same difference.
constexpr std::size_t kHelpIndent = 26;

// Appends `strText` wrapped at kHelpWidth, every line but the first indented by `nIndent`; the
// first continues a line already `nColumn` wide.
void AppendWrapped(std::string& strOut, const std::string& strText, std::size_t nColumn,
                   std::size_t nIndent) {
  std::size_t nStart = 0;
  bool bFirstWord = true;
  while (nStart < strText.size()) {
    // Only a space separates words. A newline inside the text is copied as part of a word, and two
    // spaces in a row give an empty word, which keeps both spaces.
    std::size_t nEnd = strText.find(' ', nStart);
    if (nEnd == std::string::npos) {
      nEnd = strText.size();
    }
    const std::size_t nWord = nEnd - nStart;
    // The 1 is the space that would come before the word. At column 73 a word of 5 ends at 79 and
    // stays; one of 6 would reach 80 and moves to the next line. The first word is never moved and
    // no word is split, so one that is too long runs past the width.
    if (!bFirstWord && nColumn + 1 + nWord > kHelpWidth) {
      strOut += '\n';
      strOut.append(nIndent, ' ');
      nColumn = nIndent;
    } else if (!bFirstWord) {
      strOut += ' ';
      ++nColumn;
    }
    strOut.append(strText, nStart, nWord);
    nColumn += nWord;
    bFirstWord = false;
    // Steps over the space. After the last word this is one past the end of the text, which ends
    // the loop.
    nStart = nEnd + 1;
  }
  // Written for an empty text too, so each call ends its line.
  strOut += '\n';
}

// Wraps each paragraph of the text on its own, a paragraph ending at an empty line. One empty line
// goes between paragraphs and none after the last; the callers add what should follow.
void AppendParagraphs(std::string& strOut, const char* pszText) {
  const std::string strText = pszText;
  std::size_t nStart = 0;
  while (nStart <= strText.size()) {
    std::size_t nEnd = strText.find("\n\n", nStart);
    if (nEnd == std::string::npos) {
      nEnd = strText.size();
    }
    AppendWrapped(strOut, strText.substr(nStart, nEnd - nStart), 0, 0);
    if (nEnd == strText.size()) {
      break;
    }
    strOut += '\n';
    nStart = nEnd + 2;
  }
}

// Text for man(7): backslashes doubled, hyphens that are minus signs escaped, a leading dot or
// quote protected.
std::string Roff(const std::string& strText) {
  std::string strOut;
  // Escapes go in character by character, before the "\&" below is added, so that the backslash of
  // an escape is never itself escaped.
  for (const char c : strText) {
    if (c == '\\') {
      strOut += "\\e";
    } else if (c == '-') {
      strOut += "\\-";
    } else {
      strOut += c;
    }
  }
  // At the start of a line man would take a dot or a quote for a request and not print the line.
  // "\&" prints nothing but takes the first place: ".conf" becomes "\&.conf".
  if (!strOut.empty() && (strOut[0] == '.' || strOut[0] == '\'')) {
    strOut.insert(0, "\\&");
  }
  return strOut;
}

// Each paragraph passes through Roff by itself, so that the guard for a leading dot applies at the
// start of every one, not just the first.
void AppendRoffParagraphs(std::string& strOut, const std::string& strText) {
  std::size_t nStart = 0;
  for (;;) {
    const std::size_t nEnd = strText.find("\n\n", nStart);
    // For the last paragraph nEnd is npos; the length is then larger than what is left, and substr
    // stops at the end of the text.
    strOut += ".PP\n" + Roff(strText.substr(nStart, nEnd - nStart)) + "\n";
    if (nEnd == std::string::npos) {
      break;
    }
    nStart = nEnd + 2;
  }
}

// A phrase of cli/FeedFormat.cpp, its Markdown backquotes dropped.
std::string Plain(const char* pszPhrase) {
  std::string strOut;
  for (const char* p = pszPhrase; *p != '\0'; ++p) {
    if (*p != '`') {
      strOut += *p;
    }
  }
  return strOut;
}

// The FEED section: each record, when it comes, and its fields.
void AppendFeedSection(std::string& strOut) {
  strOut +=
      ".SH FEED\nThe records of \\fB\\-\\-watch \\-\\-json\\fR, and the fields each carries. Every "
      "record has the fields of \\fIevery\\fR record besides its own; one marked (sometimes) is "
      "left out of some.\n";
  // Goes through the whole field table for each record and picks the rows whose record name has
  // the same text. A row that names no listed record and not kEveryRecord never reaches the page.
  const auto appendFields = [&strOut](const char* pszRecord) {
    for (const FeedField* p = FeedFieldsBegin(); p != FeedFieldsEnd(); ++p) {
      if (std::string(p->pszRecord) == pszRecord) {
        // .RS and .RE set the field in from the record it belongs to, and bring the margin back
        // for the next one.
        strOut += ".RS\n.TP\n.B " + Roff(p->pszName) + (p->bSometimes ? " (sometimes)" : "") +
                  "\n" + Roff(Plain(p->pszValue)) + "\n.RE\n";
      }
    }
  };
  strOut += ".TP\n.I every\nrecord\n";
  appendFields(kEveryRecord);
  for (const FeedRecord* p = FeedRecordsBegin(); p != FeedRecordsEnd(); ++p) {
    strOut += std::string(".TP\n.B ") + p->pszEvent + "\n" + Roff(Plain(p->pszWhen)) + "\n";
    appendFields(p->pszEvent);
  }
}

// A value for a shell's single quotes.
std::string SingleQuoted(const std::string& strText) {
  std::string strOut = "'";
  for (const char c : strText) {
    // Inside single quotes a quote can't be escaped, so the string is closed, an escaped quote
    // added and the string opened again: it's becomes 'it'\''s'.
    strOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return strOut + "'";
}

// The first sentence of an option's help, for a completion's short description: up to the first
// ". " that is not the end of an ellipsis ("...").
std::string Brief(const char* pszHelp) {
  std::string strHelp = pszHelp;
  std::size_t nEnd = strHelp.find(". ");
  // In "PATH... to scan. More" the first ". " is the third dot of the ellipsis; the dot before it
  // sends the search on to the one after "scan". Any other ". " ends the sentence, that of an
  // abbreviation too.
  while (nEnd != std::string::npos && nEnd > 0 && strHelp[nEnd - 1] == '.') {
    nEnd = strHelp.find(". ", nEnd + 1);
  }
  if (nEnd != std::string::npos) {
    strHelp.resize(nEnd);
  }
  // A help text of one sentence has no ". " to cut at and still ends in its full stop, which is
  // dropped here.
  if (!strHelp.empty() && strHelp.back() == '.') {
    strHelp.pop_back();
  }
  return strHelp;
}

}  // namespace

namespace {

// The first sentence of `pszHelp` cut to `nWidth` columns: at the last clause (before "; ",
// ": ", " (" or ", ") that fits, else at the last word.
std::string OneLine(const char* pszHelp, std::size_t nWidth) {
  std::string strLine = Brief(pszHelp);
  if (strLine.size() <= nWidth) {
    return strLine;
  }
  std::size_t nCut = std::string::npos;
  // Of the last place of each kind at or before nWidth, the furthest right wins. With a width of
  // 53 a break must lie beyond column 17 (53 / 3), or the line would be cut down to a stub.
  for (const char* pszBreak : {"; ", ": ", " (", ", "}) {
    const std::size_t nAt = strLine.rfind(pszBreak, nWidth);
    if (nAt != std::string::npos && nAt > nWidth / 3 && (nCut == std::string::npos || nAt > nCut)) {
      nCut = nAt;
    }
  }
  // No clause fits, so the cut falls at a space. Without one nCut stays npos, and substr returns
  // the sentence whole, longer than nWidth.
  if (nCut == std::string::npos) {
    nCut = strLine.rfind(' ', nWidth);
  }
  return strLine.substr(0, nCut);
}

// The options under the title of each group, each with its help; `bBrief`: a line of it.
void AppendOptions(std::string& strOut, bool bBrief) {
  // The order is that of kOptionGroups, then of the table within a group. An option whose group is
  // not in that list is not shown.
  for (const OptionGroup eGroup : kOptionGroups) {
    strOut += std::string("\n") + OptionGroupTitle(eGroup) + ":\n";
    for (const OptionSpec* p = OptionsBegin(); p != OptionsEnd(); ++p) {
      if (p->eGroup != eGroup) {
        continue;
      }
      // Both forms are six columns wide, so the long names line up whether or not there is a short
      // one.
      std::string strLine = p->cShort != '\0' ? std::string("  -") + p->cShort + ", " : "      ";
      strLine += std::string("--") + p->pszLong;
      if (p->pszValue != nullptr) {
        // A value the long form may go without goes after '=' only: --json[=FORM].
        strLine += p->pszImplied != nullptr ? std::string("[=") + p->pszValue + "]"
                                            : std::string("=") + p->pszValue;
      }
      // At least two spaces must part the option from its help. A form of 24 columns just fits
      // before column 26; one of 25 gets a line to itself, and the help starts on the next.
      if (strLine.size() + 2 > kHelpIndent) {
        strOut += strLine + "\n";
        strLine.clear();
      }
      // Pads a short form up to the help's column, or makes a whole indent when the form has just
      // been written on its own line.
      strLine.resize(kHelpIndent, ' ');
      strOut += strLine;
      AppendWrapped(
          strOut, bBrief ? OneLine(p->pszHelp, kHelpWidth - kHelpIndent) : std::string(p->pszHelp),
          kHelpIndent, kHelpIndent);
    }
  }
}

}  // namespace

std::string UsageText(bool bBrief) {
  const UsageProse& prose = Prose();
  if (bBrief) {
    std::string strOut = std::string("Usage: ") + prose.pszSynopsis + "\n";
    // The full stop is added here because ManPage puts the same summary in its NAME line, without
    // one.
    AppendWrapped(strOut, std::string("vulfix-scan: ") + prose.pszSummary + ".", 0, 0);
    AppendOptions(strOut, true);
    return strOut + "\n--help tells each option in full, with examples; man vulfix-scan, the " +
           "rest.\n";
  }
  std::string strOut = std::string("Usage: ") + prose.pszSynopsis + "\n\nExamples:\n";
  for (const UsageExample* p = ExamplesBegin(); p != ExamplesEnd(); ++p) {
    strOut += std::string("  ") + p->pszCommand + "\n      " + p->pszWhat + "\n";
  }
  strOut += "\n";
  AppendWrapped(strOut, std::string("vulfix-scan: ") + prose.pszSummary + ".", 0, 0);
  strOut += "\n";
  AppendParagraphs(strOut, prose.pszDescription);
  strOut += "\n";
  AppendWrapped(strOut, std::string("Matching: ") + prose.pszMatchingBrief, 0, 0);
  AppendOptions(strOut, false);
  strOut += "\n";
  AppendParagraphs(strOut, prose.pszRecords);
  strOut += "\nExit status: ";
  // 13 is the width of "Exit status: ", already on the line; without it the first line would run
  // 13 columns too far.
  AppendWrapped(strOut, prose.pszExitStatus, 13, 0);
  return strOut;
}

// Writes the sections in the order they appear on the page. Prose and help pass through Roff,
// while the markup around them is written out already escaped. The NAME line keeps the form "name
// \- summary", which whatis and apropos read.
std::string ManPage(const std::string& strVersion) {
  const UsageProse& prose = Prose();
  std::string strOut = ".TH VULFIX\\-SCAN 1 \"\" \"vulfix\\-scan " + Roff(strVersion) +
                       "\" \"User Commands\"\n.SH NAME\nvulfix\\-scan \\- " +
                       Roff(prose.pszSummary) + "\n.SH SYNOPSIS\n.B vulfix\\-scan\n" +
                       "[\\fIOPTION\\fR]... \\fIRULES.json\\fR [\\fIPATH\\fR]...\n" +
                       ".SH DESCRIPTION\n";
  AppendRoffParagraphs(strOut, prose.pszDescription);
  strOut += ".SH OPTIONS\n";
  for (const OptionGroup eGroup : kOptionGroups) {
    strOut += std::string(".SS ") + Roff(OptionGroupTitle(eGroup)) + "\n";
    for (const OptionSpec* p = OptionsBegin(); p != OptionsEnd(); ++p) {
      if (p->eGroup != eGroup) {
        continue;
      }
      strOut += ".TP\n";
      if (p->cShort != '\0') {
        strOut += std::string("\\fB\\-") + p->cShort + "\\fR, ";
      }
      strOut += "\\fB\\-\\-" + Roff(p->pszLong) + "\\fR";
      if (p->pszValue != nullptr) {
        strOut += std::string("=\\fI") + p->pszValue + "\\fR";
      }
      strOut += "\n" + Roff(p->pszHelp) + "\n";
    }
  }
  strOut += ".SH MATCHING\n";
  AppendRoffParagraphs(strOut, prose.pszMatching);
  strOut += ".SH RULE DOCUMENT\n";
  AppendRoffParagraphs(strOut, prose.pszDocument);
  strOut += ".SH OUTPUT\n";
  AppendRoffParagraphs(strOut, prose.pszRecords);
  strOut += ".SH WATCH\n";
  AppendRoffParagraphs(strOut, prose.pszWatch);
  AppendFeedSection(strOut);
  // Every variable the program reads (a test holds this list to the code's getenv() calls).
  static const struct {
    const char* pszName;
    const char* pszWhat;
  } kEnvironment[] = {
      {"VULFIX_PLUGIN", "The plug-in to load when --plugin is not given."},
      {"NO_COLOR", "When set and not empty, --color=auto highlights nothing."},
      {"TERM", "When dumb, --color=auto highlights nothing."},
      {"STATE_DIRECTORY",
       "With --watch and --reload, the state directory when --state-directory is not given: "
       "the first of the directories it names, separated by ':' (systemd's StateDirectory= "
       "sets it). The generation is counted there, and a reload's answer kept."},
      {"JOURNAL_STREAM",
       "The device and inode of the journal's stream (DEVICE:INODE, as systemd sets it): when "
       "standard error is that stream, every line on it starts with its priority (<3>, <4>, "
       "<6>)."},
      {"NOTIFY_SOCKET",
       "With --watch, the socket the readiness protocol is spoken on (see WATCH)."},
      {"WATCHDOG_USEC",
       "With --watch, the watchdog's interval: WATCHDOG=1 is sent at half of it (see WATCH)."},
      {"WATCHDOG_PID", "With --watch, the process the watchdog is for: none is petted by another."},
  };
  strOut += ".SH ENVIRONMENT\n";
  for (const auto& variable : kEnvironment) {
    // The names hold only capitals and underscores, so they need no escaping; their descriptions
    // do.
    strOut += std::string(".TP\n.B ") + variable.pszName + "\n" + Roff(variable.pszWhat) + "\n";
  }
  // Where the Debian packages put what this page speaks of, and what a service's instance reads
  // and keeps (the packaging test holds each path under /usr to the packages' contents).
  static const struct {
    const char* pszPath;
    const char* pszWhat;
  } kFiles[] = {
      {"/usr/lib/systemd/system/vulfix-scan-watch@.service",
       "The service: one --watch an instance, with inotify, as a dynamic user without "
       "capabilities (see WATCH). Instance NAME reads /etc/vulfix/watch-NAME.conf."},
      {"/usr/lib/systemd/system/vulfix-scan-fswatch@.service",
       "The same with fanotify, with the capabilities fanotify needs."},
      {"/etc/vulfix/watch-NAME.conf",
       "What instance NAME watches: VULFIX_RULES, the rule document; VULFIX_ROOTS, the folders, "
       "separated by spaces; VULFIX_OPTIONS, further options. Made by hand, from "
       "/usr/share/doc/vulfix-scan/examples/systemd/watch.conf."},
      {"/usr/share/doc/vulfix-scan/examples/rules.json",
       "A rule document to begin with, and the tree it is written for beside it."},
      {"/var/lib/vulfix-scan-watch/NAME",
       "An instance's state directory ($STATE_DIRECTORY; vulfix-scan-fswatch/NAME for the "
       "fanotify unit): generation, the last start's generation, and reload.PID, the answer of "
       "the watch of process PID to its last load, which --reload PID reads."},
      {"/usr/share/doc/vulfix-scan/docs/guide/",
       "The guides: scan.md (the scan, --check, --explain), watch.md (the watch and its units), "
       "feed.md (every record and field, and the digest), fleet.md."},
  };
  strOut += ".SH FILES\n";
  for (const auto& file : kFiles) {
    // Paths go through Roff as well, since their hyphens must print as plain minus signs for a
    // copied path to work.
    strOut += ".TP\n.I " + Roff(file.pszPath) + "\n" + Roff(file.pszWhat) + "\n";
  }
  strOut += ".SH EXIT STATUS\n";
  AppendRoffParagraphs(strOut, prose.pszExitStatus);
  strOut += ".SH EXAMPLES\n";
  for (const UsageExample* p = ExamplesBegin(); p != ExamplesEnd(); ++p) {
    strOut += ".TP\n.B " + Roff(p->pszCommand) + "\n" + Roff(p->pszWhat) + "\n";
  }
  strOut += ".SH SEE ALSO\n";
  AppendRoffParagraphs(strOut, prose.pszSeeAlso);
  return strOut;
}

// Gives the rows alone, without the table's heading. The backquotes stay, being Markdown here, and
// a '|' inside a value would start another column. bSometimes is not shown.
std::string FeedFieldRows() {
  std::string strOut;
  for (const FeedField* p = FeedFieldsBegin(); p != FeedFieldsEnd(); ++p) {
    strOut +=
        std::string("| `") + p->pszRecord + "` | `" + p->pszName + "` | " + p->pszValue + " |\n";
  }
  return strOut;
}

// Collects three pieces in one pass over the options: the long names, the short ones, and a case
// arm for each option with a value. They are then set into a fixed script.
std::string BashCompletion() {
  std::string strLongs;
  std::string strShorts;
  std::string strCases;
  for (const OptionSpec* p = OptionsBegin(); p != OptionsEnd(); ++p) {
    strLongs += std::string(strLongs.empty() ? "" : " ") + "--" + p->pszLong;
    if (p->cShort != '\0') {
      // Each short name brings its own leading space, so the list can be joined straight on to
      // strLongs below.
      strShorts += std::string(" -") + p->cShort;
    }
    // Without a value there is no arm: the word after such an option is completed as any other.
    // Its names are already in the lists by now.
    if (p->pszValue == nullptr) {
      continue;
    }
    std::string strPattern = std::string("--") + p->pszLong;
    if (p->cShort != '\0') {
      strPattern += std::string("|-") + p->cShort;
    }
    // Words come from compgen, a line each; names from _vulfix_scan_names, which may hold a
    // newline.
    const bool bFiles =
        p->bOrFile || (p->pszChoices == nullptr && std::string(p->pszValue) == "FILE");
    const bool bFolders = p->pszChoices == nullptr && std::string(p->pszValue) == "DIR";
    // Three kinds of answer: folders, files, or words. mapfile empties COMPREPLY before filling
    // it, so where words and files are both offered the files must come second. A value that is
    // none of these, such as a number, gets an empty word list: nothing is offered, and file names
    // are not suggested in its place.
    const std::string strReply =
        bFolders ? std::string("COMPREPLY=(); _vulfix_scan_names -d")
        : p->pszChoices == nullptr && bFiles
            ? std::string("COMPREPLY=(); _vulfix_scan_names")
            : "mapfile -t COMPREPLY < <(compgen -W " +
                  SingleQuoted(p->pszChoices != nullptr ? p->pszChoices : "") + " -- \"$cur\")" +
                  (bFiles ? "; _vulfix_scan_names" : "");
    // A value the long form may go without (--json, --color) is its only after '=': the next
    // word is the rule document or a PATH, completed as any other.
    strCases += "    " + strPattern + ")\n      " +
                (p->pszImplied != nullptr ? "if [[ $attached ]]; then\n        " + strReply +
                                                "\n        return\n      fi ;;\n"
                                          : strReply + "\n      return ;;\n");
  }
  // For "--color=au" bash hands over the words "--color", "=" and "au": cur is "au", prev is "=",
  // and the option is found two words back. For "--color=" cur is the "=" itself, so it is emptied
  // and prev is already right. _vulfix_scan_names reads the cur that is local to _vulfix_scan,
  // which bash lets a called function see, so it works only when called from there. It runs in the
  // user's own shell, so the glob options it changes are put back before it goes on.
  return "# bash completion for vulfix-scan\n"
         "# Appends to COMPREPLY the names in $cur's folder that begin as $cur does (-d: the\n"
         "# folders only), from a glob: compgen gives a name a line, and a name may hold a "
         "newline.\n"
         "_vulfix_scan_names() {\n"
         "  local folder= start=$cur shown name restore\n"
         "  if [[ $cur == */* ]]; then\n"
         "    folder=${cur%/*}/\n"
         "    start=${cur##*/}\n"
         "  fi\n"
         "  shown=$folder\n"
         "  if [[ $folder == \"~/\"* ]]; then\n"
         "    folder=$HOME/${folder#\"~/\"}\n"
         "  elif [[ $folder == \"~\"* ]]; then\n"
         "    # ~user/: as compgen expands it\n"
         "    mapfile -t -O \"${#COMPREPLY[@]}\" COMPREPLY < <(compgen ${1:--f} -- \"$cur\")\n"
         "    return\n"
         "  fi\n"
         "  restore=$(shopt -p nullglob dotglob failglob)\n"
         "  shopt -s nullglob\n"
         "  shopt -u failglob\n"
         "  # Names that begin with '.' only when $cur does, as compgen offers them\n"
         "  if [[ $start == .* ]]; then shopt -s dotglob; else shopt -u dotglob; fi\n"
         "  local -a names=(\"$folder\"*)\n"
         "  eval \"$restore\"\n"
         "  for name in \"${names[@]}\"; do\n"
         "    [[ ${name:${#folder}} == \"$start\"* ]] || continue\n"
         "    [[ $1 == -d && ! -d $name ]] && continue\n"
         "    COMPREPLY+=(\"$shown${name:${#folder}}\")\n"
         "  done\n"
         "}\n"
         "_vulfix_scan() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} attached=\n"
         "  # --option=VALUE: bash splits the word at '=', so the option is the word before it\n"
         "  if [[ $cur == = ]]; then\n"
         "    cur=\n"
         "    attached=1\n"
         "  elif [[ $prev == = ]]; then\n"
         "    prev=${COMP_WORDS[COMP_CWORD-2]}\n"
         "    attached=1\n"
         "  fi\n"
         "  # Only a long option takes its value after '=': -t=f is the value '=f'\n"
         "  if [[ $attached && $prev == -[!-]* ]]; then\n"
         "    COMPREPLY=()\n"
         "    return\n"
         "  fi\n"
         "  case $prev in\n" +
         strCases +
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    mapfile -t COMPREPLY < <(compgen -W " +
         SingleQuoted(strLongs + strShorts) +
         " -- \"$cur\")\n"
         "  else\n"
         "    COMPREPLY=()\n"
         "    _vulfix_scan_names\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F _vulfix_scan vulfix-scan\n";
}

// Writes one _arguments call, a line per option, each ending in a backslash that continues the
// command.
std::string ZshCompletion() {
  std::string strOut = "#compdef vulfix-scan\n\n_arguments -s -S \\\n";
  for (const OptionSpec* p = OptionsBegin(); p != OptionsEnd(); ++p) {
    std::string strBrief = Brief(p->pszHelp);
    std::string strEscaped;
    for (const char c : strBrief) {
      // These characters have a meaning in an _arguments spec: unescaped, a ']' in the help would
      // end the description early.
      if (c == '[' || c == ']' || c == ':' || c == '\\') {
        strEscaped += '\\';
      }
      strEscaped += c;
    }
    std::string strAction;
    if (p->pszValue != nullptr) {
      // A value the long form may go without is optional, and given only after '=' ("=-").
      const std::string strChoices =
          p->pszChoices != nullptr ? std::string("(") + p->pszChoices + ")" : std::string();
      // The form is ":message:action", with "::" for an optional value, and pszValue as the
      // message. Words go in parentheses, and words with files in braces, which zsh runs as code.
      // The single space at the end is an action too: zsh shows the message and offers nothing.
      strAction = std::string(p->pszImplied != nullptr ? "::" : ":") + p->pszValue + ":" +
                  (p->pszChoices != nullptr && p->bOrFile
                       // The words, and the files beside them, in one list.
                       ? std::string("{compadd -- ") + p->pszChoices + "; _files}"
                       : p->pszChoices != nullptr                           ? strChoices
                         : std::string(p->pszValue) == "FILE" || p->bOrFile ? std::string("_files")
                         : std::string(p->pszValue) == "DIR" ? std::string("_files -/")
                                                             : std::string(" "));
    }
    // "=" lets the value follow in the same word or as the next one; "=-" takes it in the same
    // word only.
    const std::string strLong = std::string("--") + p->pszLong +
                                (p->pszValue == nullptr     ? ""
                                 : p->pszImplied != nullptr ? "=-"
                                                            : "=");
    const std::string strSpec = SingleQuoted("[" + strEscaped + "]" + strAction);
    // The braces stay outside the quotes so that zsh expands them into two specs, one for each
    // form, with the same text. The list in parentheses stops either form being offered once the
    // other is on the line.
    if (p->cShort != '\0') {
      strOut += std::string("  '(-") + p->cShort + " --" + p->pszLong + ")'{-" + p->cShort + "," +
                strLong + "}" + strSpec + " \\\n";
    } else {
      strOut += "  " + SingleQuoted(strLong) + strSpec + " \\\n";
    }
  }
  // The positional arguments come last, and the final line has no backslash, which ends the
  // command.
  strOut += "  '1:rule document:_files' \\\n  '*:path:_files'\n";
  return strOut;
}

std::string FishCompletion() {
  // fish's own completion of folders takes them a line each: a name that holds a newline would
  // be two. These are fish's completions of files (which keep such a name whole), escaped on the
  // way and NUL-separated, the folders kept; an "--option=" before the value left to fish, which
  // puts it back.
  std::string strOut =
      "# fish completion for vulfix-scan\n"
      "function __vulfix_scan_folders\n"
      "    set -l word (string replace -r -- '^--[^=]*=' '' (commandline -ct))\n"
      "    for entry in (complete -C --escape \"__vulfix_scan_no_such_command $word\")\n"
      "        set -l name (string unescape -- (string split -m1 \\t -- $entry)[1] | string "
      "collect)\n"
      "        string match -q -- '*/' $name; and printf '%s\\0' $name\n"
      "    end | string split0\n"
      "end\n";
  for (const OptionSpec* p = OptionsBegin(); p != OptionsEnd(); ++p) {
    std::string strHead = "complete -c vulfix-scan";
    if (p->cShort != '\0') {
      strHead += std::string(" -s ") + p->cShort;
    }
    strHead += std::string(" -l ") + p->pszLong;
    // Values that carry a meaning of their own get a line each, shown beside the value.
    std::string strChoiceLines;
    // A null list is read as an empty one, as a string can't be made from null. Words are split at
    // white space, so a choice can't hold a space.
    std::istringstream choices(p->pszChoices != nullptr ? p->pszChoices : "");
    for (std::string strChoice; choices >> strChoice;) {
      if (const char* pszChoiceHelp =
              p->pDescribeChoice != nullptr ? p->pDescribeChoice(strChoice) : nullptr) {
        // With at least one such line the option's own line gets a bare -x further down, and the
        // choices come from these lines alone.
        strChoiceLines += strHead + " -x -a " + SingleQuoted(strChoice) + " -d " +
                          SingleQuoted(pszChoiceHelp) + "\n";
      }
    }
    strOut += strHead;
    if (p->pszImplied != nullptr) {
      // Its value only after '=': "--json ECS" is not it. Offered whole for a word that starts
      // "--json=", and the option itself takes no argument.
      std::string strWhole;
      std::istringstream values(p->pszChoices != nullptr ? p->pszChoices : "");
      for (std::string strChoice; values >> strChoice;) {
        strWhole += std::string(strWhole.empty() ? "" : " ") + "--" + p->pszLong + "=" + strChoice;
      }
      // Two commands: the first describes the option, the second offers the whole words, but only
      // while the word being typed starts with the option and "=". For --json with choices A and B
      // the offer is "--json=A --json=B".
      strOut += " -d " + SingleQuoted(Brief(p->pszHelp)) + "\ncomplete -c vulfix-scan -f -n " +
                SingleQuoted(std::string("string match -q -- '--") + p->pszLong +
                             "=*' (commandline -ct)") +
                " -a " + SingleQuoted(strWhole) + "\n";
      continue;
    }
    if (p->pszValue != nullptr) {
      // -x asks for a value and turns file names off; -r -F asks for one and keeps them on. A
      // value with no words, file or folder to offer ends at the plain -x.
      strOut +=
          p->pszChoices != nullptr && strChoiceLines.empty()
              ? std::string(p->bOrFile ? " -r -F -a " : " -x -a ") + SingleQuoted(p->pszChoices)
          : p->pszChoices == nullptr && (std::string(p->pszValue) == "FILE" || p->bOrFile)
              ? std::string(" -r -F")
          : p->pszChoices == nullptr && std::string(p->pszValue) == "DIR"
              ? std::string(" -x -a '(__vulfix_scan_folders)'")
              : " -x";
    }
    // The choice lines are complete commands of their own, so they go after the newline that ends
    // the option's line.
    strOut += " -d " + SingleQuoted(Brief(p->pszHelp)) + "\n" + strChoiceLines;
  }
  return strOut;
}

}  // namespace vulfix_scan
