// --watch: vulfix-scan as a long-running host that follows its directories and its rule
// document, with Linux's inotify.
#ifndef MORVILVULFIX_SCAN_WATCHER_H_
#define MORVILVULFIX_SCAN_WATCHER_H_

#include <atomic>
#include <functional>
#include <string>

#include <morvilVulFix/IVulFixInterface.h>

#include "Options.h"
#include "Scanner.h"

namespace vulfix_scan {

// Reads the rule document again into its first argument; on failure says why and returns false.
// It must not wait long for a document that has nothing to read (a FIFO, a stalled stream), and
// must give up as soon as its second argument is set.
using RulesReader = std::function<bool(std::string&, const std::atomic<bool>&)>;

// The load that came before the watch, for its log line.
struct FirstLoad {
  std::size_t nRules = 0;
  std::string strDigest;  // the document's SHA-256, in hex
  double dMilliseconds = 0;
};

// Watches the directories among the options' PATHs (and what is created below them), walks them
// first unless --no-initial-scan, and reports through `scanner` each file that appears or
// changes, once per burst of events on it. The rule document is loaded again into `worker`, on
// a thread of its own so that matching goes on meanwhile, when it is rewritten in place or
// replaced by a rename, and on SIGHUP; a rejected document keeps the rules in force. Returns on
// SIGINT or SIGTERM, with the exit status: 0 if a match was reported, 1 if none, 2 after an
// error (a watch that could not be set, among them).
//
// For tests: while the file VULFIX_SCAN_TEST_HOLD_EVENTS names exists, no event is read, so that
// the kernel's queue can be made to overflow.
int RunWatch(const Options& options, const std::string& strRulesLabel, const FirstLoad& first,
             const RulesReader& read, IVulFixInterface& worker, CScanner& scanner);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCHER_H_
