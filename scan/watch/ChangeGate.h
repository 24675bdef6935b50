// When the change of a live match's file that an event showed may be told: at once the first
// time, then once a gap (kGap) at most for each file, and kPerSecond at most in any one second in
// all (a window that slides: no burst beyond it is allowed). A change that comes sooner waits, and
// what follows on the same file meanwhile joins it, so that one record tells all of it (what the
// file was before the first, what it is after the last). A file rewritten without end, or a host
// where everything changes at once, makes a bounded stream of records, and none of them is lost:
// each waits its turn.
#ifndef MORVILVULFIX_SCAN_WATCH_CHANGEGATE_H_
#define MORVILVULFIX_SCAN_WATCH_CHANGEGATE_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "watch/FileFacts.h"
#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// Not thread-safe: the live set's, under its lock.
class CChangeGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  static constexpr Duration kGap = std::chrono::milliseconds(250);
  static constexpr std::size_t kPerSecond = 1000;

  // A change waiting its turn: the file as the path's last record gave it, and of what came
  // since, who made it last and, where a live match's file was renamed over it, from where.
  struct Held {
    FileState before;
    Writer writer;
    std::string strOldPath;
    bool bReplaced = false;          // another file came in its place meanwhile
    unsigned long long nTicket = 0;  // its place in the order
  };

  // A change of `strPath` at `now`, from `before` (the file as the last record gave it), with
  // `bReplaced` another file in its place: true when it is to be written now. Otherwise it waits
  // (joining one that waits already, whose `before` stays), to be taken by TakeDue().
  bool Pass(const std::string& strPath, TimePoint now, const FileState& before,
            const Writer* pWriter, const std::string* pOldPath, bool bReplaced);
  // The record of a change of `strPath` was written at `now` (by Pass(), or after TakeDue()).
  void Wrote(const std::string& strPath, TimePoint now);
  // Forgets the change of `strPath` that waits (the path left the set, or a match record tells
  // what it is now).
  void Drop(const std::string& strPath);
  // Whether a change of `strPath` waits.
  bool Holds(const std::string& strPath) const { return m_held.count(strPath) != 0; }

  // Appends the changes whose turn has come by `now` to `vecDue`, as many as the rate allows,
  // in the order they began to wait, and forgets them.
  void TakeDue(TimePoint now, std::vector<std::pair<std::string, Held>>& vecDue);
  // When the next change may be due; TimePoint::max() when none waits.
  TimePoint NextDue() const;

  std::size_t Waiting() const { return m_held.size(); }

 private:
  // Takes a place in the rate at `now`: false when kPerSecond records went in the second
  // before it.
  bool TakeToken(TimePoint now);
  // Whether a place is free at `now`; forgets the records that have left the window by then.
  bool TokenFree(TimePoint now);
  // When the next place comes free, none being free now.
  TimePoint NextToken() const;

  std::unordered_map<std::string, Held> m_held;
  // What waits in the order it began to, due times ascending: a path's entry counts only while
  // its ticket is the one held.
  struct Turn {
    TimePoint due;
    std::string strPath;
    unsigned long long nTicket;
  };
  std::deque<Turn> m_order;
  unsigned long long m_nTickets = 0;
  // When each file's last record went, for its gap; swept once in a while.
  std::unordered_map<std::string, TimePoint> m_lastWritten;
  TimePoint m_sweepAt{};
  // When each of the last records (kPerSecond at most) within a second of the latest went,
  // oldest first.
  std::deque<TimePoint> m_window;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_CHANGEGATE_H_
