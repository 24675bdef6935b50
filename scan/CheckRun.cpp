#include "CheckRun.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "ExitCode.h"
#include "RuleDocument.h"
#include "RunEnd.h"
#include "report/CheckReport.h"
#include "report/Messages.h"
#include "rules/DocumentReader.h"
#include "rules/Rejection.h"
#include "rules/RuleCheck.h"

namespace vulfix_scan {

namespace {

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
