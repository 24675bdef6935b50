// vulfix-scan: puts the libmorvilVulFix plug-in to work on real files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <ovkhost/OvkHost.h>  // this executable supplies the ovk facilities to the plug-in
#include <ovkhost/PluginLoader.h>

#include "Options.h"
#include "Output.h"
#include "Progress.h"
#include "RuleCheck.h"
#include "RuleDocument.h"
#include "TreeWalker.h"

namespace fs = std::filesystem;

namespace vulfix_scan {
namespace {

constexpr int kExitMatch = 0;
constexpr int kExitNoMatch = 1;
constexpr int kExitError = 2;

const char kProgram[] = "vulfix-scan";
const char kPluginFile[] = "libmorvilVulFix.so";

void Complain(const std::string& strMessage) {
  std::fflush(stdout);
  std::cerr << kProgram << ": " << strMessage << '\n';
}

std::string Printable(const std::string& strText) {
  std::string strOut;
  AppendEscaped(strOut, strText);
  return strOut;
}

// Reads a rule document, but no more of it than the parser can judge: past
// kMaxRuleDocumentBytes + 1 bytes the verdict no longer depends on the rest (either a NUL has
// ended the text already, or it is too long to read).
bool ReadAll(std::FILE* pFile, std::string& strText) {
  constexpr std::size_t kEnough = vulfix::kMaxRuleDocumentBytes + 1;
  struct stat info {};
  if (fstat(fileno(pFile), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    strText.reserve(std::min(static_cast<std::size_t>(info.st_size), kEnough));
  }
  char buffer[1 << 16];
  std::size_t nRead;
  while (strText.size() < kEnough &&
         (nRead = std::fread(buffer, 1, std::min(sizeof buffer, kEnough - strText.size()), pFile)) >
             0) {
    strText.append(buffer, nRead);
  }
  return std::ferror(pFile) == 0;
}

// Reads the rule document; on failure says why and returns false.
bool ReadRules(const std::string& strName, std::string& strText) {
  if (strName == "-") {
    if (!ReadAll(stdin, strText)) {
      Complain("(standard input): cannot read the rule document");
      return false;
    }
    return true;
  }
  std::error_code error;
  if (fs::is_directory(strName, error)) {
    Complain(strName + ": is a directory, not a rule document");
    return false;
  }
  std::FILE* pFile = std::fopen(strName.c_str(), "rb");
  if (pFile == nullptr) {
    Complain(strName + ": " + std::generic_category().message(errno));
    return false;
  }
  const bool bRead = ReadAll(pFile, strText);
  const int nError = errno;
  std::fclose(pFile);
  if (!bRead) {
    Complain(strName + ": " + std::generic_category().message(nError));
  }
  return bRead;
}

std::string RulesLabel(const Options& options) {
  return options.strRules == "-" ? "(standard input)" : options.strRules;
}

// The plug-in beside this executable: in the same folder (a build tree) or where the install
// puts it relative to the program.
std::vector<std::string> DefaultPluginCandidates() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return {kPluginFile};
  }
  const fs::path dir = self.parent_path();
  return {(dir / kPluginFile).string(),
          (dir / MORVIL_PLUGIN_INSTALL_RELDIR / kPluginFile).lexically_normal().string()};
}

bool OpenPlugin(const Options& options, ovkhost::CPluginLoader& plugin) {
  std::string strError;
  if (!options.strPlugin.empty()) {
    if (plugin.Open(options.strPlugin, &strError)) {
      return true;
    }
    Complain(strError);
    return false;
  }
  const std::vector<std::string> vecCandidates = DefaultPluginCandidates();
  for (const std::string& strCandidate : vecCandidates) {
    std::error_code error;
    if (fs::exists(strCandidate, error)) {
      if (plugin.Open(strCandidate, &strError)) {
        return true;
      }
      Complain(strError);
      return false;
    }
  }
  std::string strTried;
  for (const std::string& strCandidate : vecCandidates) {
    strTried += (strTried.empty() ? "" : ", ") + strCandidate;
  }
  Complain("cannot find the plug-in " + std::string(kPluginFile) + " (looked for " + strTried +
           "); name it with --plugin=FILE");
  return false;
}

int RunCheck(const Options& options) {
  std::string strText;
  if (!ReadRules(options.strRules, strText)) {
    return kExitError;
  }
  RuleReport report;
  const vulfix::ParseOutcome outcome = CheckRuleDocument(strText, report);
  if (!outcome) {
    Complain(RulesLabel(options) + ": " + DescribeRejection(strText, outcome));
    return kExitError;
  }
  std::string strOut = RulesLabel(options) + ": valid rule document, " +
                       std::to_string(report.nRules) + " rule" + (report.nRules == 1 ? "" : "s") +
                       "\n";
  auto listed = [&](std::size_t nListed, std::size_t nTotal) {
    if (nTotal > nListed) {
      strOut += "  ... and " + std::to_string(nTotal - nListed) + " more\n";
    }
  };
  strOut += "skipped members: " + std::to_string(report.nSkipped) + "\n";
  for (const RuleReport::Skipped& skipped : report.vecSkipped) {
    strOut +=
        "  \"" + Printable(skipped.strKey) + "\": " + DescribeSkipReason(skipped.eReason) + "\n";
  }
  listed(report.vecSkipped.size(), report.nSkipped);
  strOut += "duplicate keys: " + std::to_string(report.nDuplicates) + "\n";
  for (const RuleReport::Overlap& duplicate : report.vecDuplicates) {
    strOut += "  rule " + std::to_string(duplicate.nRule) + " \"" + Printable(duplicate.strKey) +
              "\": same key as rule " + std::to_string(duplicate.nEarlier) + ", never wins\n";
  }
  listed(report.vecDuplicates.size(), report.nDuplicates);
  strOut += "shadowed rules: " + std::to_string(report.nShadowed) + "\n";
  for (const RuleReport::Overlap& shadowed : report.vecShadowed) {
    strOut += "  rule " + std::to_string(shadowed.nRule) + " \"" + Printable(shadowed.strKey) +
              "\": contains the key of rule " + std::to_string(shadowed.nEarlier) + " \"" +
              Printable(shadowed.strEarlierKey) + "\", never wins\n";
  }
  listed(report.vecShadowed.size(), report.nShadowed);
  std::fwrite(strOut.data(), 1, strOut.size(), stdout);
  return kExitMatch;
}

// Queries paths and writes the matches, buffered.
class CScanner final : public ITreeVisitor {
 public:
  CScanner(const Options& options, IVulFixInterface& worker)
      : m_options(options), m_worker(worker), m_progress(isatty(STDERR_FILENO) == 1) {}

  ~CScanner() { Flush(); }

  // Queries one path text. Returns false once scanning should stop (-q after a match).
  bool Query(const std::string& strPath) {
    ++m_nQueried;
    if (m_worker.IsRuleMatch(strPath, m_strRule) == 1) {
      ++m_nMatched;
      Write(strPath);
    }
    m_progress.Update(m_nQueried, m_nMatched);
    return !(m_nMatched > 0 && m_options.eFormat == OutputFormat::kQuiet);
  }

  bool OnFile(const std::string& strPath) override { return Query(strPath); }

  void OnError(const std::string& strPath, const std::string& strReason) override {
    m_progress.Clear();
    Complain(Printable(strPath) + ": " + strReason);
    m_bError = true;
  }

  void Finish() {
    m_progress.Clear();
    if (m_options.eFormat == OutputFormat::kCount) {
      m_strOut += std::to_string(m_nMatched) + "\n";
    }
    Flush();
  }

  unsigned long long Queried() const { return m_nQueried; }
  unsigned long long Matched() const { return m_nMatched; }
  bool HadError() const { return m_bError; }
  void NoteError() { m_bError = true; }

 private:
  void Write(const std::string& strPath) {
    switch (m_options.eFormat) {
      case OutputFormat::kText:
        AppendEscaped(m_strOut, strPath);
        m_strOut += '\t';
        AppendEscaped(m_strOut, m_strRule);
        m_strOut += m_options.bNull ? '\0' : '\n';
        break;
      case OutputFormat::kJson:
        AppendJsonRecord(m_strOut, strPath, m_strRule);
        break;
      case OutputFormat::kCount:
      case OutputFormat::kQuiet:
        return;
    }
    if (m_strOut.size() >= (1u << 16)) {
      Flush();
    }
  }

  void Flush() {
    if (!m_strOut.empty()) {
      std::fwrite(m_strOut.data(), 1, m_strOut.size(), stdout);
      m_strOut.clear();
    }
    std::fflush(stdout);
  }

  const Options& m_options;
  IVulFixInterface& m_worker;
  CProgress m_progress;
  std::string m_strRule;
  std::string m_strOut;
  unsigned long long m_nQueried = 0;
  unsigned long long m_nMatched = 0;
  bool m_bError = false;
};

// Path texts from standard input, split at newlines or NULs; empty ones are passed over.
void QueryStandardInput(CScanner& scanner, char cSeparator) {
  std::string strPending;
  char buffer[1 << 16];
  std::size_t nRead;
  bool bGoOn = true;
  while (bGoOn && (nRead = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    std::size_t nStart = 0;
    for (std::size_t i = 0; i < nRead && bGoOn; ++i) {
      if (buffer[i] != cSeparator) {
        continue;
      }
      strPending.append(buffer + nStart, i - nStart);
      nStart = i + 1;
      if (!strPending.empty()) {
        bGoOn = scanner.Query(strPending);
      }
      strPending.clear();
    }
    if (bGoOn) {
      strPending.append(buffer + nStart, nRead - nStart);
    }
  }
  if (bGoOn && !strPending.empty()) {
    scanner.Query(strPending);
  }
  if (std::ferror(stdin) != 0) {
    Complain("(standard input): cannot read the paths");
    scanner.NoteError();
  }
}

void QueryPaths(const Options& options, CScanner& scanner) {
  const CTreeWalker walker(options.bFollow);
  for (const std::string& strPath : options.vecPaths) {
    std::error_code error;
    const fs::file_status status = fs::status(strPath, error);  // follows a link given here
    if (error) {
      scanner.OnError(strPath, error.message());
      continue;
    }
    const bool bGoOn =
        fs::is_directory(status) ? walker.Walk(strPath, scanner) : scanner.Query(strPath);
    if (!bGoOn) {
      return;
    }
  }
}

int Run(int argc, char** argv) {
  Options options;
  std::string strError;
  if (!ParseOptions(argc, argv, options, strError)) {
    Complain(strError);
    std::cerr << "Try '" << kProgram << " --help' for more information.\n";
    return kExitError;
  }
  if (options.bHelp) {
    std::cout << UsageText();
    return kExitMatch;
  }
  if (options.bVersion) {
    std::cout << kProgram << ' ' << MORVIL_VERSION << '\n';
    return kExitMatch;
  }
  if (options.bCheck) {
    return RunCheck(options);
  }

  std::string strRules;
  if (!ReadRules(options.strRules, strRules)) {
    return kExitError;
  }
  ovkhost::CPluginLoader plugin;
  if (!OpenPlugin(options, plugin)) {
    return kExitError;
  }
  IVulFixInterface* pWorker = plugin.GetInterface();
  const auto start = std::chrono::steady_clock::now();
  if (pWorker->LoadScanRule(strRules) != 1) {
    // Same parse routine as the plug-in's: it says where and why.
    RuleReport report;
    const vulfix::ParseOutcome outcome = CheckRuleDocument(strRules, report);
    Complain(
        RulesLabel(options) + ": " +
        (outcome ? std::string("rejected by the plug-in") : DescribeRejection(strRules, outcome)));
    return kExitError;
  }

  CScanner scanner(options, *pWorker);
  if (options.vecPaths.empty()) {
    QueryStandardInput(scanner, options.bNull ? '\0' : '\n');
  } else {
    QueryPaths(options, scanner);
  }
  scanner.Finish();

  if (options.bStats) {
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr,
                 "rules loaded: %zu\npaths queried: %llu\npaths matched: %llu\n"
                 "elapsed: %.3f s\npaths per second: %.0f\n",
                 CountRules(strRules), scanner.Queried(), scanner.Matched(), dSeconds,
                 dSeconds > 0 ? static_cast<double>(scanner.Queried()) / dSeconds : 0.0);
  }
  if (scanner.Matched() > 0 && options.eFormat == OutputFormat::kQuiet) {
    return kExitMatch;
  }
  if (scanner.HadError()) {
    return kExitError;
  }
  return scanner.Matched() > 0 ? kExitMatch : kExitNoMatch;
}

}  // namespace
}  // namespace vulfix_scan

int main(int argc, char** argv) {
  try {
    return vulfix_scan::Run(argc, argv);
  } catch (const std::bad_alloc&) {
    vulfix_scan::Complain("out of memory");
  } catch (const std::exception& error) {
    vulfix_scan::Complain(error.what());
  }
  return 2;
}
