/*
 * Turns the command line into an Options value and holds the help text. ParseOptions() makes one
 * pass over the arguments, setting options as it meets them and collecting the operands aside, so
 * the two may be mixed in any order. Only after the pass are the operands split into the rule
 * document and the paths, and the combinations checked. The first error ends parsing, with
 * `options` possibly half filled, so a caller must not use it after false.
 */
#include "Options.h"

#include <cstring>

namespace vulfix_scan {

const char* UsageText() {
  // A raw string: backslashes and quotes are printed as typed, and the text ends at the first
  // closing parenthesis followed by a quote. It starts right after the opening one, so that no
  // empty line comes first.
  return R"(Usage: vulfix-scan [OPTION]... RULES.json [PATH]...

Examples:
  vulfix-scan rules.json /srv/www             walk /srv/www, print PATH<TAB>RULE per match
  find / -xdev -type f -print0 | vulfix-scan -0 rules.json
                                              query NUL-separated paths from standard input
  vulfix-scan --check rules.json              validate a rule document, report overlaps

Report which paths a rule of RULES.json applies to, using the libmorvilVulFix plug-in.

Each PATH that is a directory is walked recursively; any other PATH is queried as given. With
no PATH, path texts are read from standard input, one per line (NUL-separated with -0), and
queried without touching the file system. RULES.json may be '-' for standard input.

Options:
      --plugin=FILE   load the plug-in FILE (default: libmorvilVulFix.so installed or built
                      beside this program)
  -L, --follow        follow symbolic links below the given directories (loops are detected)
  -0, --null          read NUL-separated paths; end text records with NUL instead of newline
      --json          write JSON Lines: {"path": ..., "rule": ...}; a field that is not valid
                      UTF-8 is written as "path_base64"/"rule_base64" holding its raw bytes
  -c, --count         print only the number of matching paths
  -q, --quiet         print nothing; stop at the first match
      --stats         write rules loaded, paths queried and matched, time and rate to stderr
      --check         validate RULES.json: rule count, skipped members, duplicate keys and
                      rules shadowed by an earlier key contained in theirs; no scan
  -h, --help          show this help and exit
  -V, --version       show the version and exit

Text records are PATH<TAB>RULE; in both fields a backslash and every control character are
escaped (\\, \t, \n, \r, \xHH), so one match is one record.

Exit status: 0 if a path matched, 1 if none did, 2 on an error (usage, unreadable or rejected
rule document, plug-in not loadable, unreadable path); with -q, a match gives 0 even after an
error.
)";
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& strError) {
  std::vector<std::string> vecOperands;
  bool bOptionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    // A lone "-" stands for standard input and is an operand, as is an empty argument, which must
    // be ruled out before its first byte is looked at. After "--" everything is an operand, even
    // "-q".
    if (bOptionsEnded || strArg == "-" || strArg.empty() || strArg[0] != '-') {
      vecOperands.push_back(strArg);
      continue;
    }
    if (strArg == "--") {
      bOptionsEnded = true;
      continue;
    }
    if (strArg.compare(0, 2, "--") == 0) {
      const std::string::size_type nEquals = strArg.find('=');
      // Cut at the first '=': in "--plugin=a=b" it is at index 8, so the name is the 6 bytes
      // "plugin" and the value is "a=b".
      const std::string strName =
          strArg.substr(2, nEquals == std::string::npos ? std::string::npos : nEquals - 2);
      if (strName == "plugin") {
        if (nEquals != std::string::npos) {
          options.strPlugin = strArg.substr(nEquals + 1);
        } else if (i + 1 < argc) {
          // Takes the next argument whatever it looks like, even one that starts with '-', and
          // steps over it so that the loop does not read it again as an option or operand.
          options.strPlugin = argv[++i];
        } else {
          strError = "option '--plugin' needs a file";
          return false;
        }
        // Catches both "--plugin=" and a separate empty argument. An empty strPlugin means that
        // none was named, so letting it through would silently start the default search.
        if (options.strPlugin.empty()) {
          strError = "option '--plugin' needs a file";
          return false;
        }
        continue;
      }
      // Of the long options only --plugin, dealt with above, has a value.
      if (nEquals != std::string::npos) {
        strError = "option '--" + strName + "' takes no value";
        return false;
      }
      if (strName == "follow") {
        options.bFollow = true;
      } else if (strName == "null") {
        options.bNull = true;
      } else if (strName == "json") {
        // The output formats share one field, so the last one given wins: "--json -q" is quiet and
        // "-q --json" writes JSON.
        options.eFormat = OutputFormat::kJson;
      } else if (strName == "count") {
        options.eFormat = OutputFormat::kCount;
      } else if (strName == "quiet" || strName == "silent") {
        options.eFormat = OutputFormat::kQuiet;
      } else if (strName == "stats") {
        options.bStats = true;
      } else if (strName == "check") {
        options.bCheck = true;
      } else if (strName == "help") {
        options.bHelp = true;
      } else if (strName == "version") {
        options.bVersion = true;
      } else {
        strError = "unknown option '" + strArg + "'";
        return false;
      }
      continue;
    }
    // Short options may be joined: "-0c" sets bNull and then the count format. None of them takes
    // a value, so each letter stands for itself.
    for (std::size_t n = 1; n < strArg.size(); ++n) {
      switch (strArg[n]) {
        case 'L':
          options.bFollow = true;
          break;
        case '0':
          options.bNull = true;
          break;
        case 'c':
          options.eFormat = OutputFormat::kCount;
          break;
        case 'q':
          options.eFormat = OutputFormat::kQuiet;
          break;
        case 'h':
          options.bHelp = true;
          break;
        case 'V':
          options.bVersion = true;
          break;
        default:
          strError = std::string("unknown option '-") + strArg[n] + "'";
          return false;
      }
    }
  }
  // Help and version need no rule document, so they return before the operands are looked at,
  // leaving strRules and vecPaths empty. A bad option anywhere on the line has already failed by
  // then.
  if (options.bHelp || options.bVersion) {
    return true;
  }
  if (vecOperands.empty()) {
    strError = "no rule document given";
    return false;
  }
  options.strRules = vecOperands.front();
  // There is at least one operand here, so begin() + 1 is valid; with the document alone the list
  // of paths is empty.
  options.vecPaths.assign(vecOperands.begin() + 1, vecOperands.end());
  if (options.bCheck && !options.vecPaths.empty()) {
    strError = "--check takes the rule document only";
    return false;
  }
  // With no paths given they are read from standard input, which "-" has already claimed for the
  // rules. "- /srv/www" is accepted, and so is "--check -", as a check reads no paths.
  if (!options.bCheck && options.strRules == "-" && options.vecPaths.empty()) {
    strError = "the rules and the paths cannot both come from standard input";
    return false;
  }
  return true;
}

}  // namespace vulfix_scan
