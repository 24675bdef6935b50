// Who writes a feed: the run (its instance), the host (its machine id and name) and the
// generation, a number that grows with each start on the same host, so that a sink orders and
// deduplicates the records of every run by (generation, seq) without keeping state of its own.
#ifndef MORVILVULFIX_SCAN_WATCH_FEEDIDENTITY_H_
#define MORVILVULFIX_SCAN_WATCH_FEEDIDENTITY_H_

#include <chrono>
#include <functional>
#include <string>

#include "Status.h"

namespace vulfix_scan {

// Where a run's generation comes from (the start record's "generation_from").
enum class GenerationFrom {
  kCount,  // one past the last one kept in the state directory: after it, whatever the clock says
  kClock,  // the real-time clock: no state directory, or none that could give the last one
};

struct FeedIdentity {
  std::string strInstance;             // 32 hex digits, drawn for this run
  std::string strMachine;              // /etc/machine-id's 32 hex digits, or empty when it has none
  std::string strHost;                 // the host's name
  unsigned long long nGeneration = 0;  // NextGeneration()'s
  GenerationFrom eGenerationFrom = GenerationFrom::kClock;
};

// "count" or "clock".
const char* GenerationFromName(GenerationFrom eFrom);

// 128 random bits in hex: a new one for every start of the watch.
std::string NewInstance();

// The machine's id, as /etc/machine-id gives it (32 lower-case hex digits), or empty.
std::string MachineId(const char* pszFile = "/etc/machine-id");

// The host's name (gethostname()).
std::string HostName();

// The directory the generation is kept in: `strGiven` (--state-directory), else the first of
// the directories $STATE_DIRECTORY names (systemd's StateDirectory=, separated by ':'), else "".
std::string StateDirectory(const std::string& strGiven);

// What NextGeneration() takes from the system; a test hands in its own.
struct GenerationSystem {
  // The real-time clock, in microseconds since 1970.
  std::function<unsigned long long()> nowMicroseconds;
  // A name for the file the new number is written to before it takes the generation's place.
  std::function<std::string()> temporaryName;
  // How long another start may hold the directory's lock before this one gives up counting.
  std::chrono::milliseconds lockPatience{5000};
};
GenerationSystem SystemGeneration();

struct Generation {
  unsigned long long nValue = 0;
  GenerationFrom eFrom = GenerationFrom::kClock;
  // With a state directory, why the generation is the clock's when it is (ok when counted, or
  // when the directory is new): the last one unreadable, or the new one not kept.
  Status uncounted;
};

// The generation of a start, greater than that of every start before it on the same state
// directory: at least the real-time clock in microseconds since 1970 (1.7e15 in 2024, within
// the 2^53 a JSON reader holds exactly until 2255), and one past the last one kept in
// `strDirectory`/generation if that is more, so that a clock set back cannot take the count back.
// The new one is kept in its place, written beside it and renamed over it (both synced), under
// an flock() of the directory that orders the starts sharing it.
//
// Where the last one cannot be read (an empty or corrupt file, one that is not a plain file, a
// number past 2^63 - 1) or the new one cannot be kept (a directory read-only, full, missing or
// locked for longer than `system.lockPatience`), the generation is the clock's, `uncounted` says
// why, and a new one is kept where it can be: it still comes after every earlier one as long as
// the clock has not been set back past them. With no `strDirectory`, it is the clock's.
//
// The directory is input others may have prepared: it is opened without following a link at
// its end (but for one that only root or the watch's user can have made, in a directory no one
// else may write: systemd's for a DynamicUser=), every name in it without following links, and
// what is read is bounded and must be a plain file. Returns a failure, and takes no generation,
// when the directory is not the watch's user's, or its group or others may write it, or when
// the count is at its end (2^63 - 1, which only a file written by hand can bring it to).
Status NextGeneration(const std::string& strDirectory, Generation& generation,
                      const GenerationSystem& system = SystemGeneration());

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_FEEDIDENTITY_H_
