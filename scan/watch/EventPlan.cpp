#include "watch/EventPlan.h"

#include <algorithm>
#include <cstddef>

namespace vulfix_scan {

EventPlan PlanEvent(const EventFacts& facts) {
  using Kind = FileEvent::Kind;
  EventPlan plan;
  if (facts.eKind == Kind::kGone) {
    plan.bRootGone = facts.bRoot;  // below a root, its parent's events tell what happened
    return plan;
  }
  if (facts.eKind == Kind::kOverflow || facts.eKind == Kind::kUnresolved ||
      facts.eKind == Kind::kDropped || facts.bOutsideWalk) {
    return plan;
  }
  const bool bContent = facts.eKind == Kind::kWritten || facts.eKind == Kind::kChanged;
  plan.bSettleParent = facts.bEmptiness && !bContent;
  if (facts.bDirectory) {
    switch (facts.eKind) {
      case Kind::kMovedFrom:
      case Kind::kRemoved:
        plan.eWithdraw = EventPlan::Withdraw::kTree;
        break;
      case Kind::kMade:
        // Made while the walk of its parent was under way, that walk may have watched and
        // reported it already.
        plan.eThen = EventPlan::Then::kWalkUnlessWatched;
        break;
      case Kind::kMovedTo:
        plan.eThen = EventPlan::Then::kWalk;  // moved within the roots: its old watches are stale
        break;
      case Kind::kChanged:
        plan.eThen = EventPlan::Then::kSettle;  // -t x or -t e may see it otherwise
        break;
      default:
        break;
    }
    return plan;
  }
  if (facts.bFollow && !bContent) {
    // Followed, a link is what it leads to: made, replaced, removed or renamed away, what was
    // found and watched through it goes, and what it leads to now is walked.
    plan.eWithdraw = EventPlan::Withdraw::kBelow;
  }
  if (facts.bFollow && facts.eKind == Kind::kMovedTo) {
    plan.eThen = EventPlan::Then::kWalkIfLinkElseAnswer;
  } else if (facts.bFollow && facts.eKind == Kind::kMade) {
    plan.eThen = EventPlan::Then::kWalkIfLinkElseSettle;
  } else if (facts.eKind == Kind::kWritten || facts.eKind == Kind::kMovedTo) {
    plan.eThen = EventPlan::Then::kAnswer;  // written, or renamed into place
  } else {
    // Made (a file may be complete once made: a hard link, one made with O_TMPFILE and linkat,
    // a link, a pipe), removed, renamed away, or its mode changed: queried once quiet, and
    // reported only if its match changed.
    plan.eThen = EventPlan::Then::kSettle;
  }
  return plan;
}

bool OutsideWalk(const std::string& strRoot, const std::string& strDirectory,
                 const std::string& strName, bool bDirectory, const WalkOptions& walk) {
  const std::string strPath = JoinPath(strDirectory, strName);
  if (walk.nMaxDepth >= 0) {
    // Its depth: the names after the root's path, which every watched directory's begins with.
    const auto itBelow = strPath.begin() + static_cast<std::ptrdiff_t>(strRoot.size());
    const long long nDepth =
        std::count(itBelow, strPath.end(), '/') + (strRoot.back() == '/' ? 1 : 0);
    if (nDepth > walk.nMaxDepth) {
      return true;
    }
  }
  if (walk.pExcludes == nullptr) {
    return false;
  }
  for (std::size_t nSlash = strName.find('/'); nSlash != std::string::npos;
       nSlash = strName.find('/', nSlash + 1)) {
    if (walk.pExcludes->ExcludesPath(JoinPath(strDirectory, strName.substr(0, nSlash)),
                                     strRoot.size(), true)) {
      return true;
    }
  }
  return walk.pExcludes->ExcludesPath(strPath, strRoot.size(), bDirectory);
}

}  // namespace vulfix_scan
