#include "CheckRun.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ErrorText.h"
#include "ExitCode.h"
#include "RuleDocument.h"
#include "RunEnd.h"
#include "Scanner.h"
#include "report/CheckReport.h"
#include "report/Messages.h"
#include "rules/DocumentReader.h"
#include "rules/Rejection.h"
#include "rules/RuleCheck.h"
#include "walk/Glob.h"
#include "walk/Walker.h"

namespace vulfix_scan {

namespace {

// Collects which keys end a path the walk of the trees selects: the keys are looked up by the
// path's file name, so that each entry costs a lookup and a compare of its few keys' lengths.
class CUnmetKeys final : public IWalkVisitor {
 public:
  // `bAsWritten`: the trees are walked as written (no -a): an absolute key that a path of a
  // relative tree ends once made absolute is told so.
  CUnmetKeys(std::vector<KeyToFind> vecKeys, bool bAsWritten)
      : m_vecKeys(std::move(vecKeys)), m_bAsWritten(bAsWritten) {
    m_vecMet.assign(m_vecKeys.size(), false);
    m_vecMetIfAbsolute.assign(m_vecKeys.size(), false);
    for (std::size_t n = 0; n < m_vecKeys.size(); ++n) {
      m_byName[m_vecKeys[n].strFileName].push_back(n);
    }
  }

  bool OnEntry(const std::string& strPath, unsigned char) override {
    const std::size_t nSlash = strPath.rfind('/');
    const auto found =
        m_byName.find(nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1));
    if (found == m_byName.end()) {
      return true;
    }
    for (const std::size_t n : found->second) {
      const std::string& strKey = m_vecKeys[n].strKey;
      m_vecMet[n] = m_vecMet[n] || EndsWith(strPath, strKey);
      if (!m_vecMet[n] && !m_vecMetIfAbsolute[n] && m_bAsWritten && strPath.front() != '/' &&
          strKey.front() == '/') {
        m_vecMetIfAbsolute[n] = EndsWith(AbsolutePath(strPath), strKey);
      }
    }
    return true;
  }
  void OnError(const std::string& strPath, const Status& why) override {
    Log(LogLevel::kWarning, "unreadable", strPath + ": " + why.Why() + "; its keys not checked");
  }

  // Each key met by no path, into `findings`.
  void Report(RuleReport::Findings& findings) const {
    for (std::size_t n = 0; n < m_vecKeys.size(); ++n) {
      if (!m_vecMet[n]) {
        RuleReport::Finding finding{m_vecKeys[n].strKey, m_vecKeys[n].place, {}, {}};
        if (m_vecMetIfAbsolute[n]) {
          finding.strWhy =
              "paths are asked about as written, and with -a (made absolute) one ends with it";
        }
        findings.Add(std::move(finding));
      }
    }
  }

 private:
  static bool EndsWith(const std::string& strPath, const std::string& strKey) {
    return strPath.size() >= strKey.size() &&
           strPath.compare(strPath.size() - strKey.size(), strKey.size(), strKey) == 0;
  }

  const std::vector<KeyToFind> m_vecKeys;
  const bool m_bAsWritten;
  std::vector<bool> m_vecMet;
  std::vector<bool> m_vecMetIfAbsolute;  // by a path made absolute, where none was as written
  std::unordered_map<std::string, std::vector<std::size_t>> m_byName;
};

// Walks the --tree roots as a scan with these options would, and reports the keys of `strText`
// that end none of the paths. A root that cannot be walked is an error, said; returns false.
bool CheckAgainstTrees(const Options& options, const std::string& strText, RuleReport& report) {
  CUnmetKeys keys(KeysToFind(strText), !options.bAbsolute);
  CExcludes excludes;
  for (const std::string& strGlob : options.vecExcludes) {
    excludes.Add(strGlob);
  }
  WalkOptions walk;
  walk.bFollow = options.bFollow;
  walk.bOneFileSystem = options.bOneFileSystem;
  walk.nMaxDepth = options.nMaxDepth;
  walk.nTypes = options.nTypes;
  walk.pExcludes = &excludes;
  for (const std::string& strTree : options.vecTrees) {
    struct stat info {};
    if (stat(strTree.c_str(), &info) != 0) {
      Complain("--tree " + strTree + ": " + ErrorText(errno));
      return false;
    }
    if (!S_ISDIR(info.st_mode)) {
      Complain("--tree " + strTree + ": not a directory");
      return false;
    }
    Walk(options.bAbsolute ? AbsolutePath(strTree) : strTree, walk, keys);
  }
  report.bRoots = true;
  keys.Report(report.unmet);
  return true;
}

// Checks one rule document, as --check does; returns its exit status.
int CheckOne(const Options& options, COutput& output) {
  const bool bJson = options.eFormat == OutputFormat::kJson;
  std::string strText;
  bool bTooLarge = false;
  if (const Status read = ReadRules(options.strRules, strText, nullptr, &bTooLarge); !read.Ok()) {
    Complain(RulesLabel(options.strRules) + ": " + read.Why());
    if (bJson) {
      output.Buffer() += UnreadJson(RulesLabel(options.strRules), read.Why());
    }
    return kExitError;
  }
  RuleReport report;
  vulfix::ParseOutcome outcome;
  if (bTooLarge) {
    outcome.eStatus = vulfix::ParseStatus::kTooLarge;
  } else {
    outcome = CheckRuleDocument(strText, report);
  }
  if (!outcome) {
    const Rejection rejection = PlaceRejection(strText, outcome);
    if (bJson) {
      output.Buffer() += RejectionJson(RulesLabel(options.strRules), rejection);
    }
    // In gcc's form, as the findings are, for the problem matchers of editors and CI.
    const std::string strLine =
        LinePrefix(LogLevel::kError) + RejectionText(RulesLabel(options.strRules), rejection);
    std::fputs(strLine.c_str(), stderr);
    return kExitError;
  }
  if (!options.vecTrees.empty() && !CheckAgainstTrees(options, strText, report)) {
    return kExitError;
  }
  if (bJson) {
    output.Buffer() += CheckReportJson(RulesLabel(options.strRules), report);
  } else if (options.eFormat != OutputFormat::kQuiet) {
    output.Buffer() += CheckReportText(RulesLabel(options.strRules), report);
  }
  // Accepted, but the text ends at a NUL: whatever follows it (another document glued on, a
  // file written over in part) is not part of the rules, which is worth knowing.
  const std::size_t nNul = strText.find('\0');
  if (nNul != std::string::npos) {
    std::fputs((LinePrefix(LogLevel::kWarning) +
                NulWarningText(RulesLabel(options.strRules), strText, nNul))
                   .c_str(),
               stderr);
  }
  const bool bClean = report.Clean() && nNul == std::string::npos;
  return options.bStrict && !bClean ? kExitNoMatch : kExitMatch;
}

}  // namespace

int RunCheck(const Options& options, COutput& output) {
  std::vector<std::string> vecDocuments = {options.strRules};
  vecDocuments.insert(vecDocuments.end(), options.vecPaths.begin(), options.vecPaths.end());
  int nWorst = kExitMatch;
  Options one = options;
  for (const std::string& strDocument : vecDocuments) {
    one.strRules = strDocument;
    const int nExit = CheckOne(one, output);
    nWorst = nExit == kExitError || nWorst == kExitError ? kExitError : std::max(nWorst, nExit);
    if (!output.EndRecord()) {
      break;
    }
  }
  return Finish(output, nWorst);
}

}  // namespace vulfix_scan
