/*
 * Asks the plug-in's worker about each path and writes its answer beside an explanation drawn from
 * an index and name filter built here from the rule text. One lambda serves both command-line and
 * standard-input paths, so they share the match flag. Errors are gathered while the loop goes on,
 * and the exit status is chosen at the end.
 */
#include "ExplainRun.h"

#include <memory>
#include <utility>

#include "ExitCode.h"
#include "RunEnd.h"
#include "Scanner.h"
#include "report/CheckReport.h"
#include "report/Messages.h"
#include "rules/NameFilter.h"
#include "rules/RuleIndex.h"

namespace vulfix_scan {

int RunExplain(const Options& options, const std::string& strRules, IVulFixInterface& worker,
               COutput& output) {
  CRuleIndex index;
  index.Read(strRules);
  const std::shared_ptr<const CNameFilter> pFilter = CNameFilter::FromIndex(index);
  std::string strRule;
  bool bAnyMatch = false;
  const auto explain = [&](const std::string& strGiven) {
    const std::string strPath = options.bAbsolute ? AbsolutePath(strGiven) : strGiven;
    // strRule is reused for every path, so its address is passed on only when the answer is
    // exactly 1; otherwise a rule left from an earlier path could be shown.
    const bool bMatched = worker.IsRuleMatch(strPath, strRule) == 1;
    bAnyMatch = bAnyMatch || bMatched;
    output.Buffer() += options.eFormat == OutputFormat::kJson
                           ? ExplainJson(index, *pFilter, strPath, bMatched ? &strRule : nullptr)
                           : ExplainText(index, *pFilter, strPath, bMatched ? &strRule : nullptr);
    return output.EndRecord();
  };
  bool bStdinRead = false;  // a second "-" finds it at its end
  bool bError = false;
  for (const std::string& strGiven : options.vecPaths) {
    if (strGiven != "-") {
      if (!explain(strGiven)) {
        break;
      }
      continue;
    }
    if (std::exchange(bStdinRead, true)) {
      continue;
    }
    unsigned long long nSkipped = 0;
    const Status read = ForEachStandardInputPath(
        options.bNull ? '\0' : '\n', explain, [&output] { return output.Flush(); },
        [](const std::string& strSkipped) { Complain(strSkipped); }, nSkipped);
    bError = bError || nSkipped != 0;
    if (!read.Ok()) {
      Complain(read.Why());
      bError = true;
    }
    if (output.Failed()) {
      break;  // what stopped the reading: no record can be written any more
    }
  }
  // An error outranks a match: one path matched and one skipped gives 2, not 0.
  if (bError) {
    return Finish(output, kExitError);
  }
  return Finish(output, bAnyMatch ? kExitMatch : kExitNoMatch);
}

}  // namespace vulfix_scan
