// The journal's native protocol, spoken directly as the readiness protocol is: one entry is one
// datagram to the journal's socket, its fields one after the other, each either
//   NAME=VALUE\n                                 (a value without a newline)
//   NAME\n<its length, 64 bits little-endian><VALUE>\n   (any bytes)
// An entry too large for a datagram travels as a sealed memfd passed with SCM_RIGHTS, in an
// empty datagram, so that an entry is never cut, whatever its size.
#ifndef MORVILVULFIX_SCAN_REPORT_JOURNAL_H_
#define MORVILVULFIX_SCAN_REPORT_JOURNAL_H_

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

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_JOURNAL_H_
