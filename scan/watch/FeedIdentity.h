// Who writes a feed: the run (its instance), the host (its machine id and name) and the
// generation, a number that grows with each start on the same host, so that a sink orders and
// deduplicates the records of every run by (generation, seq) without keeping state of its own.
#ifndef MORVILVULFIX_SCAN_WATCH_FEEDIDENTITY_H_
#define MORVILVULFIX_SCAN_WATCH_FEEDIDENTITY_H_

#include <string>

#include "Status.h"

namespace vulfix_scan {

struct FeedIdentity {
  std::string strInstance;             // 32 hex digits, drawn for this run
  std::string strMachine;              // /etc/machine-id's 32 hex digits, or empty when it has none
  std::string strHost;                 // the host's name
  unsigned long long nGeneration = 0;  // 0: no state directory to count in
};

// 128 random bits in hex: a new one for every start of the watch.
std::string NewInstance();

// The machine's id, as /etc/machine-id gives it (32 lower-case hex digits), or empty.
std::string MachineId(const char* pszFile = "/etc/machine-id");

// The host's name (gethostname()).
std::string HostName();

// The directory the generation is kept in: `strGiven` (--state-directory), else the first of
// the directories $STATE_DIRECTORY names (systemd's StateDirectory=, separated by ':'), else "".
std::string StateDirectory(const std::string& strGiven);

// Counts the generation kept in `strDirectory`/generation up by one, in `nGeneration`: 1 when
// there is none yet. The file is replaced whole (written beside, synced, renamed), so that a
// crash leaves the old number or the new one. A failure leaves `nGeneration` 0.
Status NextGeneration(const std::string& strDirectory, unsigned long long& nGeneration);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_FEEDIDENTITY_H_
