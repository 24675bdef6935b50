// --explain: each path explained from vulfix-scan's own reading of the document.
#ifndef MORVILVULFIX_SCAN_EXPLAINRUN_H_
#define MORVILVULFIX_SCAN_EXPLAINRUN_H_

#include <string>

#include <morvilVulFix/IVulFixInterface.h>

#include "cli/Options.h"
#include "report/Output.h"

namespace vulfix_scan {

// Explains each PATH from vulfix-scan's own reading of the document, beside the plug-in's answer.
int RunExplain(const Options& options, const std::string& strRules, IVulFixInterface& worker,
               COutput& output);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_EXPLAINRUN_H_
