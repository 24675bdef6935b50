/*
 * Chooses what a record looks like from the form alone and appends it to the caller's string,
 * leaving the escaping and JSON to the helpers; formats that print no records append nothing.
 */
#include "report/RecordWriter.h"

#include "report/Output.h"

namespace vulfix_scan {

void AppendRecord(std::string& out, RecordForm form, const std::string& strPath,
                  const std::string* pRule, Mark mark) {
  const char cEnd = form.bNull ? '\0' : '\n';
  switch (form.eFormat) {
    case OutputFormat::kText:
      AppendEscapedMarked(out, strPath, mark.nAt, mark.nLength);
      out += '\t';
      if (pRule != nullptr) {
        AppendEscaped(out, *pRule);
      } else {
        out += kWithdrawnText;
      }
      out += cEnd;
      break;
    case OutputFormat::kFilesWithMatches:
      if (form.bNull) {
        out += strPath;  // raw: NUL cannot stand in a path
      } else {
        // A newline in a path would look like the record's end, so here the path is escaped, as it
        // is in text.
        AppendEscapedMarked(out, strPath, mark.nAt, mark.nLength);
      }
      out += cEnd;
      break;
    case OutputFormat::kJson:
      if (pRule != nullptr && form.pEcs != nullptr) {
        AppendEcsScanRecord(out, *form.pEcs, strPath, *pRule);
      } else if (pRule != nullptr) {
        // The helper writes its own newline, so cEnd is not added.
        AppendJsonRecord(out, strPath, *pRule);
      }
      break;
    case OutputFormat::kCount:
    case OutputFormat::kQuiet:
      break;
  }
}

}  // namespace vulfix_scan
