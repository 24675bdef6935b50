// The journal's native protocol, spoken directly as the readiness protocol is: one entry is one
// datagram to the journal's socket, its fields one after the other, each either
//   NAME=VALUE\n                                 (a value without a newline)
//   NAME\n<its length, 64 bits little-endian><VALUE>\n   (any bytes)
// An entry too large for a datagram travels as a sealed memfd passed with SCM_RIGHTS, in an
// empty datagram, so that an entry is never cut, whatever its size.
#ifndef MORVILVULFIX_SCAN_REPORT_JOURNAL_H_
#define MORVILVULFIX_SCAN_REPORT_JOURNAL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "Status.h"
#include "report/FeedSink.h"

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

// The longest record the feed writes into the journal, in bytes of its MESSAGE: the journal takes
// far more, but its readers that carry it on do not (a relay that frames it, escaping the JSON
// text again, in a message of at most twice this and a little more). A match whose record would
// be longer goes as a "toolong" record.
inline constexpr std::size_t kMaxJournalRecord = std::size_t{4} << 20;

// The journal as a feed's transport: each record one entry, on a datagram socket connected to the
// journal (OpenJournalSocket()), its descriptor the caller's. The entry of a record: MESSAGE its
// text, MESSAGE_ID its kind's, PRIORITY 6, SYSLOG_IDENTIFIER vulfix-scan, and VULFIX_EVENT,
// VULFIX_SEQ, VULFIX_INSTANCE, VULFIX_GENERATION, with VULFIX_PATH, VULFIX_RULE, VULFIX_LIVE and
// VULFIX_SHA256 where the record has them. A write that would wait (the journal's queue full) is
// left to the output's thread; with `strReconnectPath`, a journal that goes away (restarted: its
// socket refused, or gone from its path for a moment) is connected to again there by that thread
// (SendJournalEntryWhenBack()), the entry it was writing kept, and so the records queued behind
// it, none lost, none sent twice; without, it is a write that fails.
class CJournalSink final : public IFeedSink {
 public:
  CJournalSink(int nFd, std::string strReconnectPath)
      : m_nFd(nFd), m_strReconnectPath(std::move(strReconnectPath)) {}

  const std::string& Name() const override;
  // Away (restarting, not back yet) or its queue full.
  std::string WhyUnwritten() const override {
    return Name() + " did not take them before the watch ended";
  }
  int Fd() const override { return m_nFd; }
  bool RecordAWrite() const override { return true; }
  bool Styled() const override { return false; }
  std::size_t LongestRecord() const override { return kMaxJournalRecord; }
  void Frame(std::string& out, const FeedRecord& record) const override;
  Now WriteNow(std::string& strBytes, int& nError) override;
  int WriteAll(const std::string& strBytes, const Pause& pause) override;

 private:
  const int m_nFd;
  const std::string m_strReconnectPath;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_JOURNAL_H_
