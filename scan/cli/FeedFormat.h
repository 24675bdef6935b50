// The watch's feed in its native JSON form, said once: each kind of record, when it comes, and
// every field each one carries. The manual page's FEED section is made from it, the feed's guide
// is checked against it, and the watch tests check the records written against it.
#ifndef MORVILVULFIX_SCAN_CLI_FEEDFORMAT_H_
#define MORVILVULFIX_SCAN_CLI_FEEDFORMAT_H_

namespace vulfix_scan {

// A kind of record ("start", "match", ...): its "event".
struct FeedRecord {
  const char* pszEvent;
  const char* pszWhen;  // when it is written, a phrase
};

// One field of the records of `pszRecord`, or of every record when that is kEveryRecord.
struct FeedField {
  const char* pszRecord;
  const char* pszName;   // the key, as written
  const char* pszValue;  // what it holds, a phrase (Markdown: `code` in backquotes)
  // Whether some records of the kind leave it out (an optional field, or one of two forms:
  // "path" or "path_base64").
  bool bSometimes = false;
};

inline constexpr char kEveryRecord[] = "every";

const FeedRecord* FeedRecordsBegin();
const FeedRecord* FeedRecordsEnd();
const FeedField* FeedFieldsBegin();
const FeedField* FeedFieldsEnd();

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_CLI_FEEDFORMAT_H_
