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
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Status.h"
#include "cli/Options.h"
#include "report/EcsForm.h"
#include "report/Printer.h"
#include "watch/FeedIdentity.h"
#include "watch/FileRecord.h"
#include "watch/MatchSet.h"
#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// The journal's MESSAGE_ID of each kind of record ("start", "match", "clear", "sync", ...): fixed
// 128-bit ids, in 32 hex digits; null for another name.
const char* JournalMessageId(const std::string& strEvent);

// What the start record says of the run.
struct FeedStart {
  std::size_t nRules = 0;
  std::string strDocumentDigest;
  std::vector<std::string> vecRoots;
  bool bSnapshot = true;          // every live match follows before the first sync
  bool bWriters = false;          // the source names who writes ("process")
  const char* pszHash = nullptr;  // "sha256" under --hash
  // The run this one continues (its baseline's): its instance, generation, and how many matches
  // it held with their digest. Empty: none. Start() drops it when that generation is not below
  // the new one, saying why in `notContinued`.
  std::string strContinues;
  unsigned long long nContinuesGeneration = 0;
  std::size_t nContinuesLive = 0;
  std::string strContinuesSha256;
  Status notContinued;
};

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
  Status Start(FeedStart& start, Status& uncounted);
  // A path matches `strRule`, new to the set (`bNew`: ECS a creation, where a rule changed is a
  // change) or with another rule; `note` tells why, what its file is and who made it.
  void Match(const std::string& strPath, const std::string& strRule, const FileNote& note = {},
             bool bNew = false);
  // A path no longer matches; `note` tells why (JSON only).
  void Clear(const std::string& strPath, const FileNote& note = {});
  // The file of the live match `strPath` changed, and it still matches (JSON only): its rule
  // is the one its match said.
  void Change(const std::string& strPath, const FileNote& note);
  // The live set `matches` after a walk of everything (JSON only).
  void Sync(const CMatchSet& matches);
  // The whole live set `matches` sent again, for a consumer that joins a running watch (JSON
  // only): a "snapshot" record, a match record for each live match, then a sync. `pszCause`
  // says what asked for it ("signal", "journal").
  void Snapshot(const CMatchSet& matches, const char* pszCause);
  // The last record, as the watch ends (JSON only): `pszReason` says why ("signal", "roots",
  // "restart", "error"), `nLive` how many matches are live.
  void Stop(const char* pszReason, std::size_t nLive);

  // The digest of the pool's ticket `nTicket` is ready: `strSha256`, or empty and `pszWhy`
  // says why there is none. The records that waited for it and may now go are written.
  void Hashed(unsigned long long nTicket, const std::string& strSha256, const char* pszWhy);
  // Every record that waits for a digest goes without it, `pszWhy` saying why ("stopped").
  void GiveUpDigests(const char* pszWhy);
  // How many records wait (for a digest, or behind one).
  std::size_t Waiting() const { return m_held.size(); }

  // The digest of the document in force, from now on: "rule.version" under --json=ecs.
  void SetRulesDigest(const std::string& strDigest) { m_strRulesDigest = strDigest; }
  const std::string& RulesDigest() const { return m_strRulesDigest; }

  // Whether a sync has been written: the live set is then whole, as a walk of everything left it.
  bool HasSynced() const { return m_bSynced; }
  // Whether records are JSON, which alone carry more than the live set (change records).
  bool IsJson() const { return m_bJson; }

  const std::string& Instance() const { return m_identity.strInstance; }
  const FeedIdentity& Identity() const { return m_identity; }
  const std::string& StateDirectoryPath() const { return m_strStateDirectory; }

 private:
  // The fields of a journal entry besides MESSAGE, for the record of `pszEvent`.
  struct EntryFields {
    const std::string* pPath = nullptr;
    const std::string* pRule = nullptr;
    const std::string* pSha256 = nullptr;
    const std::size_t* pLive = nullptr;
    const char* pszReason = nullptr;
  };

  // A record that waits: until the digest of its file (FileState::nHashTicket) is ready, or
  // behind an earlier one of its path that waits, or, a sync, until every record before it is
  // out, and then each later record behind it. What a record says is copied in.
  struct Held {
    // A sync or a snapshot's first record ("sync", "snapshot" in pszEvent, the snapshot's cause
    // in pszReason): every record before it goes first, every one after it waits for it.
    bool bBarrier = false;
    const char* pszEvent = nullptr;
    std::string strPath;
    std::string strRule;
    bool bRule = false;
    bool bNew = false;
    const char* pszReason = nullptr;
    const char* pszFound = nullptr;
    std::string strOther;
    bool bOther = false;
    FileState file;
    bool bFile = false;
    FileState before;
    bool bBefore = false;
    Writer writer;
    bool bWriter = false;
    std::size_t nLive = 0;  // a sync's, a snapshot's
    std::string strDigest;
  };
  // Whether a record of `strPath` must wait behind what is held.
  bool MustWait(const std::string& strPath) const;
  // Writes what is held and may go now, in order.
  void Release();
  // The held record `held`, written.
  void WriteHeld(const Held& held);
  // A record of `pszEvent` ("match", "clear", "change") of `strPath`, held or written.
  void Hold(const char* pszEvent, const std::string& strPath, const std::string* pRule,
            const FileNote& note, bool bNew);
  // The sync of `nLive` matches whose digest is `strDigest`, written.
  void WriteSync(std::size_t nLive, const std::string& strDigest);
  // The snapshot record of `nLive` matches for `pszCause`, written.
  void WriteSnapshot(std::size_t nLive, const char* pszCause);

  // A record of `pszEvent` ("match", "clear", "change") of `strPath`, with its rule where it has
  // one (a match).
  void Record(const char* pszEvent, const std::string& strPath, const std::string* pRule,
              const FileNote& note, bool bNew = false);
  // The "toolong" record that stands in `out` for a match of `strRule` too long to carry.
  void TooLong(std::string& out, const std::string& strPath, const std::string& strRule,
               const std::string& strRuleDigest, unsigned long long nSeq, const FileNote& note,
               bool bNew);
  // Opens a JSON record of `pszEvent`, with its number, time and identity.
  void Open(std::string& out, const char* pszEvent, unsigned long long nSeq);
  // The ECS record of `pszEvent` of `strPath` (a match of `*pRule`, a withdrawal, a change), in
  // `out`.
  void RecordEcs(std::string& out, const char* pszEvent, const std::string& strPath,
                 const std::string* pRule, const FileNote& note, unsigned long long nSeq,
                 bool bNew);
  // The ECS event of a record of `pszEvent` about a file: a state in a snapshot, else a file's
  // creation (`bNew`), change or deletion as the inventory of matches sees it, its action the
  // reason.
  EcsEvent FileEvent(const char* pszEvent, const FileNote& note, bool bNew,
                     unsigned long long nSeq) const;
  // Opens an ECS record of `event`, from this watch.
  void OpenEcs(std::string& out, EcsEvent event, unsigned long long nSeq) const;
  // The members every record's "vulfix" begins with: "event" (the native kind) and
  // "generation".
  std::string EcsOwn(const char* pszEvent) const;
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
  CFileForms m_forms;       // what the records say of their files
  std::deque<Held> m_held;  // in the order they were told, none of them written yet
};

// The SHA-256 of the text records `vulfix-scan --sort` prints for the matches of `matches`.
std::string LiveSetDigest(const CMatchSet& matches);
// The same for the (path, rule) pairs `forEach` gives, in byte order of the paths.
std::string LiveSetDigest(
    const std::function<void(const std::function<void(const std::string&, const std::string&)>&)>&
        forEach);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_WATCHFEED_H_
