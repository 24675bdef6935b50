// What the watch writes as its feed (--feed: standard output, a file, a descriptor or the
// journal), from which a consumer can rebuild its view of the matches of a host, across restarts
// of the watch.
//
// Text: PATH<TAB>RULE when a path starts to match or its rule changes, PATH<TAB>\withdrawn when
// it stops matching (kWithdrawnText); nothing else. JSON Lines (--json), each record an object with
// "event" (a log line on standard error has "log" instead, never "event"): the records and their
// fields are those of cli/FeedFormat.cpp, which the manual and the feed's guide are made from or
// checked against. "seq" is 0 for the start and counts 1, 2, 3 ... over every other record of one
// instance, without gaps; the identity ("instance", "generation", "host", "machine") is
// FeedIdentity.h's.
//
// With --json=ecs each record is one object of the Elastic Common Schema's fields instead:
//   {"@timestamp":T,"ecs":{"version":"8.11.0"},
//    "event":{"kind":K,"category":["file"],"type":[TYPE],"action":EVENT,"sequence":N,
//             "dataset":"vulfix.feed"},
//    "host":{"id":MACHINE_ID,"name":NAME},
//    "agent":{"type":"vulfix-scan","version":V,"ephemeral_id":ID},
//    "file":{"path":P,"name":BASENAME,"directory":DIRECTORY},          (match, clear)
//    "rule":{"name":R,"version":DOCUMENT},                               (match)
//    "process":{"pid":N,"executable":PATH},                              (match, with fanotify)
//    "user":{"id":"UID","name":USER,"group":{"id":"GID","name":GROUP}},
//    "vulfix":{"generation":G,...}}
// K is "state" for the matches of a snapshot and for a sync, "event" for the start and every
// change; TYPE "info" for a state, "change" for a change, "start" for the start. "vulfix" holds
// what the schema has no field for: the generation, and "generation_from", "rules", "roots",
// "snapshot" (start),
// "live", "sha256" (sync), "process":{"known":false,"reason":WHY} beside process.pid, or the
// writer's "process":{"login_uid":N,"login_user":NAME,"session":N} where it came of a login,
// "reason", "live" (stop), "rule_sha256", "rule_size" (toolong, whose file.path is the path).
//
// Into the journal each record is one entry: MESSAGE the record as above (without its newline),
// MESSAGE_ID the kind's (JournalMessageId()), PRIORITY 6, SYSLOG_IDENTIFIER vulfix-scan, and
// VULFIX_EVENT, VULFIX_SEQ, VULFIX_INSTANCE, VULFIX_GENERATION, with VULFIX_PATH and VULFIX_RULE
// (their raw bytes) where the record has them, VULFIX_LIVE and VULFIX_SHA256 for a sync,
// VULFIX_SHA256 (the document's) for a start, VULFIX_PATH and VULFIX_SHA256 (the rule text's) for a
// toolong, VULFIX_LIVE for the stop.
#ifndef MORVILVULFIX_SCAN_WATCH_WATCHFEED_H_
#define MORVILVULFIX_SCAN_WATCH_WATCHFEED_H_

#include <cstddef>
#include <string>
#include <vector>

#include "Status.h"
#include "cli/Options.h"
#include "report/EcsForm.h"
#include "report/Printer.h"
#include "watch/FeedIdentity.h"
#include "watch/MatchSet.h"
#include "watch/UserNames.h"
#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// The journal's MESSAGE_ID of each kind of record ("start", "match", "clear", "sync", ...): fixed
// 128-bit ids, in 32 hex digits; null for another name.
const char* JournalMessageId(const std::string& strEvent);

// Not thread-safe: the live set calls it with its lock held, so that the records reach the
// output in the order of their numbers.
class CWatchFeed {
 public:
  // `printer` writes the records to the feed's output, framed by its transport (IFeedSink): a
  // stream's lines, or the journal's entries (CJournalSink).
  CWatchFeed(const Options& options, CPrinter& printer);

  // The first record (JSON only). Takes the run's generation first (NextGeneration(), in the
  // state directory): a failure is a state directory refused, and nothing is written; where the
  // generation is the clock's for want of a count, `uncounted` says why and the start goes on.
  Status Start(std::size_t nRules, const std::string& strDocumentDigest,
               const std::vector<std::string>& vecRoots, bool bSnapshot, Status& uncounted);
  // `pWriter`: who wrote the path, when the source told it (JSON only: "process"). `bNew`: the
  // path did not match before (ECS: a creation, where a rule changed is a change).
  void Match(const std::string& strPath, const std::string& strRule,
             const Writer* pWriter = nullptr, bool bNew = false);
  void Clear(const std::string& strPath);
  // The live set `matches` after a walk of everything (JSON only).
  void Sync(const CMatchSet& matches);
  // The whole live set `matches` sent again, for a consumer that joins a running watch (JSON
  // only): a "snapshot" record, a match record for each live match, then a sync. `pszCause`
  // says what asked for it ("signal", "journal").
  void Snapshot(const CMatchSet& matches, const char* pszCause);
  // The last record, as the watch ends (JSON only): `pszReason` says why ("signal", "roots",
  // "restart", "error"), `nLive` how many matches are live.
  void Stop(const char* pszReason, std::size_t nLive);

  // The digest of the document in force, from now on: "rule.version" under --json=ecs.
  void SetRulesDigest(const std::string& strDigest) { m_strRulesDigest = strDigest; }

  // Whether a sync has been written: the live set is then whole, as a walk of everything left it.
  bool HasSynced() const { return m_bSynced; }

  const std::string& Instance() const { return m_identity.strInstance; }
  const FeedIdentity& Identity() const { return m_identity; }

 private:
  // The fields of a journal entry besides MESSAGE, for the record of `pszEvent`.
  struct EntryFields {
    const std::string* pPath = nullptr;
    const std::string* pRule = nullptr;
    const std::string* pSha256 = nullptr;
    const std::size_t* pLive = nullptr;
  };

  // A match of `*pRule`, or with a null `pRule` a withdrawal.
  void Record(const std::string& strPath, const std::string* pRule, const Writer* pWriter,
              bool bNew = false);
  // ,"process":{...} of a match written by `pWriter`, where it is known to have been.
  void AppendWriter(std::string& out, const Writer* pWriter);
  // ,"login_uid":N,"login_user":NAME,"session":N: the login `writer` came of, where there was
  // one; nothing when none.
  void AppendLogin(std::string& out, const Writer& writer);
  // The "toolong" record that stands in `out` for a match of `strRule` too long to carry.
  void TooLong(std::string& out, const std::string& strPath, const std::string& strRule,
               const std::string& strRuleDigest, unsigned long long nSeq, bool bNew);
  // Opens a JSON record of `pszEvent`, with its number, time and identity.
  void Open(std::string& out, const char* pszEvent, unsigned long long nSeq);
  // The ECS record of a match of `*pRule`, or with a null `pRule` of a withdrawal, in `out`.
  void RecordEcs(std::string& out, const std::string& strPath, const std::string* pRule,
                 const Writer* pWriter, unsigned long long nSeq, bool bNew);
  // The ECS event of a match (`bRule`) or a withdrawal: a state in a snapshot, else a file's
  // creation (`bNew`), change or deletion as the inventory of matches sees it.
  EcsEvent MatchEvent(const char* pszAction, bool bRule, bool bNew, unsigned long long nSeq) const;
  // Opens an ECS record of `event`, from this watch.
  void OpenEcs(std::string& out, EcsEvent event, unsigned long long nSeq) const;
  // Writes the record `strMessage` (without its end, `cEnd` in a stream), framed by the output's
  // transport: a line, or an entry of the journal.
  void Write(const std::string& strMessage, const char* pszEvent, unsigned long long nSeq,
             const EntryFields& fields, char cEnd = '\n');

  CPrinter& m_printer;
  const bool m_bJson;
  const bool m_bEcs;
  bool m_bInSnapshot = false;
  bool m_bSynced = false;  // the matches of a snapshot are being written, up to its sync
  std::string m_strRulesDigest;
  const std::string m_strStateDirectory;
  FeedIdentity m_identity;
  unsigned long long m_nSeq = 0;
  CUserNames m_names;  // of the users and groups the records name
};

// The SHA-256 of the text records `vulfix-scan --sort` prints for the matches of `matches`.
std::string LiveSetDigest(const CMatchSet& matches);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_WATCHFEED_H_
