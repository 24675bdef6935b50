// The watch's lines about itself: its start, each load and what its walk changed, its state, the
// limit of watches reached, and what was lost at the end.
#ifndef MORVILVULFIX_SCAN_WATCH_WATCHLOG_H_
#define MORVILVULFIX_SCAN_WATCH_WATCHLOG_H_

#include <cstddef>
#include <string>
#include <vector>

#include "Status.h"
#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// What the loop has done, for the state line.
struct WatchCounts {
  unsigned long long nEvents = 0;
  unsigned long long nAnswered = 0;
  unsigned long long nOverflows = 0;
  unsigned long long nUnresolved = 0;
  unsigned long long nWalksOfEverything = 0;
  unsigned long long nReloads = 0;
  unsigned long long nMountWalks = 0;
  unsigned long long nNotifyDropped = 0;  // messages to the service manager it could not take
};

// What is live and watched now.
struct WatchSizes {
  std::size_t nLive = 0;       // matches reported and not withdrawn
  std::size_t nWatches = 0;    // directories watched
  const char* pszSource = "";  // the event source's name
};

// The line that starts the watch, with the event source `pszSource`, and why fanotify was passed
// over when `fellBack` says; before it, each file system below a root the source cannot watch,
// as an error. Returns whether there was any.
bool LogStart(const char* pszSource, const Status& fellBack,
              const std::vector<SourceStart::Unwatched>& vecUnwatched);
// When the mount table cannot be followed (`opened` failed): what goes unseen.
void LogMountTable(const Status& opened);
// When the event source says something failed out of the loop's sight (`failed`).
void LogSourceFailure(const char* pszSource, const Status& failed);
// The `nLive` matches written again, for `pszCause`: "signal" (SIGUSR2) or "journal" (the journal
// came back after it went away).
void LogSnapshot(std::size_t nLive, const char* pszCause);

// The counts the service manager shows: "40 matches live, 102 watches (inotify)".
std::string StatusText(const WatchSizes& sizes);

// One line of the watch's state, on SIGUSR1 and, with --stats, at its end; with the RSS of the
// process.
void LogState(const WatchSizes& sizes, const WatchCounts& counts);

// A load, the first one included: what is in force, and what its walk of everything changed in
// the matches reported.
struct LoadLine {
  std::string strLabel;  // the document, as the messages name it
  std::size_t nRules = 0;
  std::string strDigest;  // its SHA-256, in hex
  double dMilliseconds = 0;
  std::string strLoadedAt;       // UTC
  double dWalkMilliseconds = 0;  // from the load's end to the reload's
  // How the load's rules reached what was reported: a walk of everything; the paths they may
  // answer otherwise, of those the watch knows, asked without a walk (nAsked of them); nothing,
  // the document being the one in force.
  enum class Reached { kWalk, kKnown, kSame } eReached = Reached::kWalk;
  std::size_t nAsked = 0;
  std::size_t nAdded = 0;
  std::size_t nChanged = 0;
  std::size_t nWithdrawn = 0;
  std::size_t nLive = 0;
};
void LogLoad(const LoadLine& load);

// What a refused load leaves in force: "keeping the rules loaded at T, sha256 DIGEST".
std::string KeptRules(const std::string& strLoadedAt, const std::string& strDigest);

// After the first walk, when the source's `limit` (inotify's watches, fanotify's marks) refused
// `nRefused` directories, `nWatched` being watched: how many, and what the limit would have to
// be. Nothing when none was refused.
void LogLimitReached(std::size_t nRefused, std::size_t nWatched, const WatchLimit& limit);

// At the end: `nRecords` records (`nBytes` bytes) left unwritten, for the reason `strWhy` that
// names the sink (IFeedSink::WhyUnwritten(): a reader that stopped reading, a journal away);
// `nStarved` entries that walks could not read for want of descriptors or memory, the first for
// `nErrno` (nothing when none).
void LogUnread(std::size_t nRecords, std::size_t nBytes, const std::string& strWhy);
void LogStarved(std::size_t nStarved, int nErrno);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_WATCHLOG_H_
