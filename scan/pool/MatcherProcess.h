// The matcher pool's own processes: the one that holds the rules and forks the matchers (a fork of
// the scan made before it has a thread of its own, so that one thread is all it has), and the
// matchers, its forks, which share its store of rules copy-on-write and answer the parent's
// questions through the plug-in, one batch of paths at a time.
#ifndef MORVILVULFIX_SCAN_POOL_MATCHERPROCESS_H_
#define MORVILVULFIX_SCAN_POOL_MATCHERPROCESS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <morvilVulFix/IVulFixInterface.h>

namespace vulfix_scan {

// The bounds of what the matchers take and hold.
struct MatcherBounds {
  std::size_t nMostPaths = 4096;         // paths a question may hold
  std::size_t nMostPathBytes = 1 << 20;  // a path's bytes
  std::size_t nHeadroomBytes = 256
                               << 20;  // memory a matcher may take beyond what it was forked with
};

// What the forker says of its rules in its first message (ControlMessage::nValue of kLoaded).
enum ForkerState : std::int32_t {
  kForkerFailed = -1,  // the plug-in refused the document
  kForkerUnused = 0,   // fewer rules than the pool is for: the forker has ended
  kForkerLoaded = 1,
};

// Runs the forker in the process just forked, with the parent's `worker` (its plug-in, its store
// still empty) and document `strText`, on the control socket `nControl`; never returns. Unless
// `bAtOnce`, waits first for the parent's word to begin (a kLoad without a document). Counts the
// document's rules: with fewer than `nMinRules`, says so and ends; else loads them, says so, lets
// the text go, and from then on forks a matcher for each socket the parent sends and loads each
// document it sends (a generation of its own), until the parent hangs up.
[[noreturn]] void RunForker(IVulFixInterface& worker, std::string& strText, std::size_t nMinRules,
                            bool bAtOnce, const MatcherBounds& bounds, int nControl);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_POOL_MATCHERPROCESS_H_
