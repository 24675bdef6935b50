// The journal's native protocol, spoken directly as the readiness protocol is: one entry is one
// datagram to the journal's socket, its fields one after the other, each either
//   NAME=VALUE\n                                 (a value without a newline)
//   NAME\n<its length, 64 bits little-endian><VALUE>\n   (any bytes)
// An entry too large for a datagram travels as a sealed memfd passed with SCM_RIGHTS, in an
// empty datagram, so that an entry is never cut, whatever its size.
#ifndef MORVILVULFIX_SCAN_REPORT_JOURNAL_H_
#define MORVILVULFIX_SCAN_REPORT_JOURNAL_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "Status.h"

namespace vulfix_scan {

// Appends the field NAME=`value` to the entry `out`: in the plain form when `value` has no
// newline, else in the length-prefixed one. `name` is upper-case letters, digits and '_', not
// starting with '_' (the journal's own fields).
void AppendJournalField(std::string& out, std::string_view name, std::string_view value);

// A datagram socket connected to `strPath`, close-on-exec, in `nFd`.
Status OpenJournalSocket(const std::string& strPath, int& nFd);

// Sends the entry `strEntry` on the connected socket `nFd`: as a datagram, or as a sealed memfd
// when the datagram is too large for the socket. With `bWait` false a socket whose peer's queue
// is full says EAGAIN instead of waiting. Returns 0, or the errno value of what failed: not a
// Status, since EAGAIN is the writer's flow control, met for every full queue, and a failure
// lands in COutput's errno (Output.h).
int SendJournalEntry(int nFd, const std::string& strEntry, bool bWait);

// Whether `nErrno`, of a send to the journal or a connection to its socket, says the journal is
// gone for now: its socket closed (refused, no longer connected) or not there again yet, as while
// it restarts. It comes back at the same path.
bool JournalGone(int nErrno);

// The longest pause between two tries to reach a journal gone.
inline constexpr std::chrono::milliseconds kReconnectAtMost{250};

// After a send of `strEntry` on `nFd` that found the journal gone: connects to `strPath` again,
// the new socket put in place of the old at the same descriptor `nFd`, until the journal takes
// the entry. Before each try it calls `pause` with how long to pause, 2 ms at first, twice as long
// each time up to kReconnectAtMost; a pause that returns false gives up. No send waits: one that
// would (the journal back, its queue full) is tried again after the next pause. Returns 0 once
// sent, ECANCELED when given up, or the errno of a failure of another kind.
int SendJournalEntryWhenBack(int nFd, const std::string& strPath, const std::string& strEntry,
                             const std::function<bool(std::chrono::milliseconds)>& pause);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_JOURNAL_H_
