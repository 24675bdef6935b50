// What the watch writes on standard output, from which a consumer can rebuild its view of the
// matches of a host, across restarts of the watch.
//
// Text: PATH<TAB>RULE when a path starts to match or its rule changes, PATH<TAB> when it stops
// matching; nothing else. JSON Lines (--json), each record an object with "event":
//   "start"  first, once: {"event":"start","instance":ID,"time":T,"rules":N,"sha256":DOCUMENT,
//            "roots":[...],"snapshot":BOOL}, "roots_base64":[...] instead, every name in it
//            encoded, when one is not UTF-8. A consumer drops what it holds for the host; with
//            "snapshot":true every match follows before the first "sync" (false: under
//            --no-initial-scan, nothing is walked until a reload).
//   "match"  {"event":"match","seq":N,"time":T,"path":P,"rule":R}: P starts to match, or with
//            another rule. A write that leaves its rule as it was writes nothing. With fanotify,
//            a match that came of a file written or renamed into place names the writer:
//            "process":{"pid":N,"uid":N,"exe":PATH}, or {"pid":N,"known":false} when the
//            process ended before it could be asked (its pid may be another's by then).
//   "clear"  {"event":"clear","seq":N,"time":T,"path":P}: P no longer matches.
//   "sync"   {"event":"sync","seq":N,"time":T,"live":COUNT,"sha256":HEX} after every walk of
//            everything that went to its end (the first one, and those after a reload or lost
//            events) and after every walk of a mount made or unmade: COUNT matches are live, and
//            HEX is the SHA-256 of exactly what `vulfix-scan --sort RULES ROOT...` would print for
//            them as text.
// ID is 32 hex digits drawn at the start; "seq" counts 1, 2, 3 ... over the match, clear and sync
// records of one instance, without gaps; T is RFC 3339 in UTC ("2026-12-25T01:02:03.456Z").
#ifndef MORVILVULFIX_SCAN_WATCH_WATCHFEED_H_
#define MORVILVULFIX_SCAN_WATCH_WATCHFEED_H_

#include <cstddef>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "report/Printer.h"
#include "watch/EventSource.h"
#include "watch/MatchSet.h"

namespace vulfix_scan {

// Not thread-safe: the watcher calls it with its match set held, so that the records reach the
// output in the order of their numbers.
class CWatchFeed {
 public:
  CWatchFeed(const Options& options, CPrinter& printer);

  // The first record (JSON only).
  void Start(std::size_t nRules, const std::string& strDocumentDigest,
             const std::vector<std::string>& vecRoots, bool bSnapshot);
  // `pWriter`: who wrote the path, when the source told it (JSON only: "process").
  void Match(const std::string& strPath, const std::string& strRule,
             const Writer* pWriter = nullptr);
  void Clear(const std::string& strPath);
  // The live set `matches` after a walk of everything (JSON only).
  void Sync(const CMatchSet& matches);

  const std::string& Instance() const { return m_strInstance; }

 private:
  // A match of `*pRule`, or with a null `pRule` a withdrawal.
  void Record(const std::string& strPath, const std::string* pRule, const Writer* pWriter);
  // Opens a JSON record of `pszEvent`, with its number and time.
  void Open(std::string& out, const char* pszEvent);

  CPrinter& m_printer;
  const bool m_bJson;
  std::string m_strInstance;
  unsigned long long m_nSeq = 0;
};

// The SHA-256 of the text records `vulfix-scan --sort` prints for the matches of `matches`.
std::string LiveSetDigest(const CMatchSet& matches);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_WATCHFEED_H_
