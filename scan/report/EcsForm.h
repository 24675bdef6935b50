// The records in the Elastic Common Schema's fields (--json=ecs), version kEcsVersion, for a scan
// and for a watch: the fields every record shares, and the file and the rule a match names. What
// the schema has no field for stands under "vulfix": the rule's text, the bytes of a path or a
// rule that is not UTF-8, and the watch's own fields.
#ifndef MORVILVULFIX_SCAN_REPORT_ECSFORM_H_
#define MORVILVULFIX_SCAN_REPORT_ECSFORM_H_

#include <cstddef>
#include <string>

namespace vulfix_scan {

inline constexpr char kEcsVersion[] = "8.11.0";
inline constexpr char kEcsModule[] = "vulfix";
// The most bytes of rule.name: the start of the rule's first line (the whole text is
// vulfix.rule).
inline constexpr std::size_t kEcsRuleName = 64;

// Who writes the records.
struct EcsSource {
  std::string strHostId;                   // host.id: the machine id, or empty
  std::string strHostName;                 // host.name
  std::string strInstance;                 // agent.ephemeral_id: the run's instance, or empty
  const char* pszDataset = "vulfix.scan";  // event.dataset
};

// What one record tells, in the schema's allowed values: event.kind ("event", "state"),
// event.category (one of its categories) and event.type (one of that category's types).
struct EcsEvent {
  const char* pszAction;  // event.action: the native record's kind ("match", ...)
  const char* pszKind;
  const char* pszCategory;
  const char* pszType;
  long long nSequence = -1;  // event.sequence; -1: none
};

// A scan's source: this host's name, no instance.
EcsSource EcsScanSource();

// `strPath` made absolute (against the working folder) and lexically normal, as file.path is.
std::string EcsAbsolutePath(const std::string& strPath);

// Opens a record: {"@timestamp":NOW,"ecs":{...},"event":{...},"host":{...},"agent":{...}, with
// no closing brace, for the caller to add its fields after a ','.
void OpenEcsRecord(std::string& out, const EcsSource& source, const EcsEvent& event);

// The fields of a match of `*pRule` (or, with a null `pRule`, of a record of the file alone) at
// the absolute path `strPath`, each after a ',': "file" (path, name, directory when the path is
// UTF-8, then `strFile`: more of its members, "" or "," and them), "rule" (name: the start of the
// rule's first line; version: `strVersion` when not empty) when the rule is UTF-8, then "vulfix"
// with the rule's text ("rule", or "rule_base64"), the path's bytes when it is not UTF-8
// ("path_base64") and `strMore` (more of its members, "" or "," and them), closed.
void AppendEcsMatch(std::string& out, const std::string& strPath, const std::string* pRule,
                    const std::string& strVersion, const std::string& strFile,
                    const std::string& strMore);

// A scan's record of a match, whole, a newline after it.
void AppendEcsScanRecord(std::string& out, const EcsSource& source, const std::string& strPath,
                         const std::string& strRule);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_ECSFORM_H_
