// The page of one host (--report): a self-contained HTML document of what HostView holds, its
// style inline and no script at all (its policy forbids any, so that no path or rule text shown
// in it can run as one), to be opened from a file in any browser or mailed. Each figure a reader
// or a test checks carries data-figure="NAME" (live, in-step, sync-live, records, gaps,
// changes, stopped, baseline-files, baseline-differs) or, per rule, data-rule-count="SHA256"
// (the rule text's digest) on its count of files.
#ifndef MORVILVULFIX_SCAN_REPORT_HOSTPAGE_H_
#define MORVILVULFIX_SCAN_REPORT_HOSTPAGE_H_

#include <string>
#include <string_view>

#include "report/HostView.h"

namespace vulfix_scan {

// The page of `view`, whole.
std::string HostPage(const HostView& view);

// `text` as HTML text or an attribute's value: each byte escaped as a text record escapes it
// (a control as \xHH), then &, <, >, " and ' as entities. Bytes that are not UTF-8 are shown as
// \xHH too, so that the page is valid UTF-8 whatever the names hold.
void AppendHtml(std::string& out, std::string_view text);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_HOSTPAGE_H_
