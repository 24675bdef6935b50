// What an event on an entry below a watched directory asks of the watch: a function of the event
// and of what the walk selects, with no file system behind it, so that every case can be tested
// from a table. The event answerer carries the plan out (CEventAnswerer::HandleEventIn()).
#ifndef MORVILVULFIX_SCAN_WATCH_EVENTPLAN_H_
#define MORVILVULFIX_SCAN_WATCH_EVENTPLAN_H_

#include <string>

#include "walk/Walker.h"
#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// What is known of an event before its plan is made.
struct EventFacts {
  FileEvent::Kind eKind;
  bool bDirectory;    // the entry is a directory
  bool bRoot;         // the watched directory is a root given on the command line
  bool bOutsideWalk;  // the walk of its root leaves the entry out (depth, excludes)
  bool bFollow;       // -L: links are what they lead to
  bool bEmptiness;    // -t e: what an entry holds decides whether it is reported
};

struct EventPlan {
  // What becomes of what was found at the entry's path, first.
  enum class Withdraw {
    kNothing,
    kTree,   // the path and everything below it, its watches with them
    kBelow,  // what was found through it (a followed link), its watches with them
  };
  // Then what is done with the entry.
  enum class Then {
    kNothing,
    kWalk,                  // its old watches go; walked as its root's walk would, and watched
    kWalkUnlessWatched,     // kWalk, unless the walk of its parent watched it already
    kWalkIfLinkElseAnswer,  // a link (followed) is walked; anything else as kAnswer
    kWalkIfLinkElseSettle,  // a link (followed) is walked; anything else as kSettle
    kAnswer,                // renamed into place: queried at once; written: queried at once
                            // when it opens a burst of writes (else, with -t e, once quiet)
    kSettle,                // queried once quiet
  };

  bool bRootGone = false;      // the root itself was removed or moved away
  bool bSettleParent = false;  // its directory is looked at again once quiet (its first or last
                               // entry may have come or gone)
  Withdraw eWithdraw = Withdraw::kNothing;
  Then eThen = Then::kNothing;
};

EventPlan PlanEvent(const EventFacts& facts);

// Whether the entry `strName` ("a/b/name" from a source that watches trees) below the watched
// directory `strDirectory`, under the root `strRoot` (which the directory's path begins with), is
// one the walk of the root leaves out by `walk`'s depth limit or an exclusion of the entry or of
// a directory on the way: EventFacts::bOutsideWalk.
bool OutsideWalk(const std::string& strRoot, const std::string& strDirectory,
                 const std::string& strName, bool bDirectory, const WalkOptions& walk);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_EVENTPLAN_H_
