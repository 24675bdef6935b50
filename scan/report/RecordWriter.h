// One record for a match, or for a match withdrawn, in the format the options ask for.
#ifndef MORVILVULFIX_SCAN_REPORT_RECORDWRITER_H_
#define MORVILVULFIX_SCAN_REPORT_RECORDWRITER_H_

#include <cstddef>
#include <string>

#include "cli/Options.h"
#include "report/EcsForm.h"

namespace vulfix_scan {

// Where the winning key stands in a path, to highlight it; nLength 0: nothing.
struct Mark {
  std::size_t nAt = 0;
  std::size_t nLength = 0;
};

// What the form of a record depends on.
struct RecordForm {
  OutputFormat eFormat = OutputFormat::kText;
  bool bNull = false;  // -0: each record ends with a NUL
  // --json=ecs: the records in the Elastic Common Schema's fields, from this source; null: the
  // native JSON.
  const EcsSource* pEcs = nullptr;
};
inline RecordForm RecordFormOf(const Options& options) {
  return {options.eFormat, options.bNull, nullptr};
}

// What stands in the rule's column of a text record that withdraws a match: no rule's text can be
// written so, since a backslash in one is written "\\", so that no reader takes it for a match.
inline constexpr char kWithdrawnText[] = "\\withdrawn";

// Appends the record of `strPath` to `out`: matched with `*pRule`, or, with a null `pRule`,
// withdrawn. Text: PATH<TAB>RULE, a withdrawal PATH<TAB>\withdrawn (kWithdrawnText); -l: the
// path (a watch, the only one to withdraw, refuses -l); JSON: {"path":...,"rule":...}, and
// nothing for a withdrawal (a watch writes its JSON records itself: watch/WatchFeed.h). Each
// record ends with a newline, or a NUL with -0. Nothing with -c or -q.
void AppendRecord(std::string& out, RecordForm form, const std::string& strPath,
                  const std::string* pRule, Mark mark);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_RECORDWRITER_H_
