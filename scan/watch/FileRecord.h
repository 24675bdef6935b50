// What a record of the feed says of its file besides the path and the rule, in each form: why
// it was written (its reason, and where the file came from or went), what the file is (its facts,
// and with --hash its digest), what it was before a change, and who made it, where the source
// tells. The feed (CWatchFeed) writes the rest of each record around it.
#ifndef MORVILVULFIX_SCAN_WATCH_FILERECORD_H_
#define MORVILVULFIX_SCAN_WATCH_FILERECORD_H_

#include <string>

#include "watch/FileFacts.h"
#include "watch/UserNames.h"
#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// What a match, clear or change record tells of its file; each part may be left out (null).
struct FileNote {
  // Why: a match's "created", "renamed", "rules", "found", "while stopped"; a clear's "deleted",
  // "renamed", "rules", "attributes", "replaced", "hidden", "while stopped"; a change's
  // "modified", "attributes", "replaced", "renamed", "while stopped". Null on the matches of a
  // snapshot, which are the live set rather than a change.
  const char* pszReason = nullptr;
  // With "while stopped" on a change: how the file differs from the baseline ("modified",
  // "attributes", "replaced").
  const char* pszFound = nullptr;
  // With "renamed": where the file was (a match's or a change's "old_path") or went (a clear's
  // "new_path").
  const std::string* pOtherPath = nullptr;
  const FileState* pFile = nullptr;    // the file now (match, change)
  const FileState* pBefore = nullptr;  // as the path's last record gave it (change)
  const Writer* pWriter = nullptr;     // who made it, where the source told it
};

// The ECS event.type of a record of `pszEvent` ("match", "clear", "change") for `note`'s reason,
// outside a snapshot: a match of a path new to the set "creation", else "change"; a clear of a
// file that went ("deleted", "renamed", "while stopped") "deletion", else "change".
const char* EcsFileType(const char* pszEvent, const FileNote& note, bool bNew);

// Not thread-safe: the feed's, under the live set's lock.
class CFileForms {
 public:
  // The native record's fields for `note`, each after a ',': "reason", "found", the other path
  // under `pszOtherKey` ("old_path", "new_path"), "file" (with "sha256" or "unhashed" where
  // --hash asked), "before", "process".
  void AppendNative(std::string& out, const FileNote& note, const char* pszOtherKey);
  // The ECS form: `strFile` gets the members of "file" beyond its path (the facts and
  // "hash":{"sha256":...}), `strTop` the objects "process" and "user" (the writer), `strVulfix`
  // the members under "vulfix" (found, the other path, before, unhashed, links, the writer's
  // login or why it is not known), each member after a ','. The reason is the record's
  // event.action.
  void AppendEcs(const FileNote& note, const char* pszOtherKey, std::string& strFile,
                 std::string& strTop, std::string& strVulfix);

 private:
  // ,"process":{...} of a record made by `writer`, where it is known to have been.
  void AppendWriter(std::string& out, const Writer& writer);
  // ,"login_uid":N,"login_user":NAME,"session":N: the login `writer` came of, where there was
  // one; nothing when none.
  void AppendLogin(std::string& out, const Writer& writer);

  CUserNames m_names;  // of the users and groups the records name
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_FILERECORD_H_
