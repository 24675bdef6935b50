// The command line of vulfix-scan.
#ifndef MORVILVULFIX_SCAN_OPTIONS_H_
#define MORVILVULFIX_SCAN_OPTIONS_H_

#include <string>
#include <vector>

namespace vulfix_scan {

enum class OutputFormat { kText, kJson, kCount, kQuiet };

struct Options {
  std::string strPlugin;  // empty: the plug-in installed or built beside the executable
  std::string strRules;   // "-" for standard input
  std::vector<std::string> vecPaths;
  OutputFormat eFormat = OutputFormat::kText;
  bool bNull = false;    // -0: NUL-separated input paths, NUL-terminated text records
  bool bFollow = false;  // follow symbolic links below the given directories
  bool bStats = false;
  bool bCheck = false;
  bool bHelp = false;
  bool bVersion = false;
};

// Parses argv. Returns false and sets `strError` on a usage error.
bool ParseOptions(int argc, char** argv, Options& options, std::string& strError);

// The text of --help.
const char* UsageText();

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_OPTIONS_H_
