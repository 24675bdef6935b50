// The reports of --check and --explain, as text or JSON.
#ifndef MORVILVULFIX_SCAN_REPORT_CHECKREPORT_H_
#define MORVILVULFIX_SCAN_REPORT_CHECKREPORT_H_

#include <cstddef>
#include <string>

#include "rules/NameFilter.h"
#include "rules/Rejection.h"
#include "rules/RuleCheck.h"
#include "rules/RuleIndex.h"

namespace vulfix_scan {

// The --check report of an accepted document labelled `strLabel`: a line with its counts, then
// each finding listed as "LABEL:LINE:COLUMN: warning: KIND "KEY": message" (gcc's form), and a
// note for those past the listed ones.
std::string CheckReportText(const std::string& strLabel, const RuleReport& report);
// The same as one JSON object, newline included.
std::string CheckReportJson(const std::string& strLabel, const RuleReport& report);
// A rejected document, as one JSON object: {"document":..., "valid":false, "error":"line L,
// column C: MESSAGE", "line":L, "column":C, "message":...}, without line and column where the
// rejection has no place.
std::string RejectionJson(const std::string& strLabel, const Rejection& rejection);
// A rejected document in gcc's form, for problem matchers: "FILE:LINE:COLUMN: error: MESSAGE".
std::string RejectionText(const std::string& strLabel, const Rejection& rejection);
// The warning, in gcc's form as the findings are, for a document accepted whose text ends at the
// NUL at byte `nNul` of `strText`: "LABEL:LINE:COLUMN: warning: byte N is a NUL: the plug-in
// reads nothing after it", newline included.
std::string NulWarningText(const std::string& strLabel, const std::string& strText,
                           std::size_t nNul);
// A document that could not be read (missing, unreadable, a directory) as the JSON object --check
// writes for each document: "valid":false, "read":false and the reason.
std::string UnreadJson(const std::string& strLabel, const std::string& strReason);

// What --explain tells of one path, from vulfix-scan's own reading of the document, beside the
// plug-in's answer (`pszPluginRule`: its rule text, or null when it matched nothing), and
// whether a scan, which asks the plug-in only about what `filter` passes, would ask about it.
std::string ExplainText(const CRuleIndex& index, const CNameFilter& filter,
                        const std::string& strPath, const std::string* pPluginRule);
std::string ExplainJson(const CRuleIndex& index, const CNameFilter& filter,
                        const std::string& strPath, const std::string* pPluginRule);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_CHECKREPORT_H_
