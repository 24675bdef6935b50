// Matching on every core. The plug-in answers one question at a time in a process, and a question
// costs a walk of its list, linear in the rules: at a million rules about 3.5 ms. The pool answers
// with more processes: a fork of the scan, made before it has a thread of its own, loads the
// document into its own plug-in and forks the matchers, which share that store copy-on-write and
// answer batches of paths over sockets. The parent hands out the batches, takes the answers back in
// the order asked, and replaces a matcher that dies or hangs, asking its batch again; an answer
// whose rules are not those in force is never taken (each carries the generation of its rules).
#ifndef MORVILVULFIX_SCAN_POOL_MATCHERPOOL_H_
#define MORVILVULFIX_SCAN_POOL_MATCHERPOOL_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <morvilVulFix/IVulFixInterface.h>

#include "Status.h"
#include "ThreadSafety.h"
#include "pool/MatcherProcess.h"

namespace vulfix_scan {

// The parent's side of the pool. Thread-safe: Ask() and Reload() take turns.
class CMatcherPool {
 public:
  struct Settings {
    unsigned nMatchers = 2;     // processes that answer
    std::size_t nMinRules = 0;  // a document with fewer: the pool is not used
    // While no matcher runs yet, a question of fewer paths than this many rules' worth (paths
    // times rules) is left to the caller: the matchers' start would cost more than it saves.
    std::size_t nMinWork = 0;
    // Whether the document is loaded there at once, so that it is ready by the first question;
    // else only once the first question worth asking comes (Worth()): what a scan that asks
    // little never pays for.
    bool bLoadAtOnce = true;
    std::size_t nBatch = 16;  // paths in one question, at most
    // How long a question may take before its matcher is taken to hang: this, and
    // nPerPathAndRule for each path and each rule.
    std::chrono::milliseconds questionBase{2000};
    std::chrono::nanoseconds perPathAndRule{100};
    MatcherBounds bounds;
  };

  // Forks the process that loads `strDocument` into the plug-in `worker` (loaded here, its store
  // not yet filled) and forks the matchers. Call it while no other thread of this process runs:
  // a fork keeps only the calling thread, and a lock another held would stay held in the fork.
  // Null when that is not so, or the fork fails: the caller answers alone.
  static std::unique_ptr<CMatcherPool> Start(IVulFixInterface& worker, std::string& strDocument,
                                             const Settings& settings);
  ~CMatcherPool();
  CMatcherPool(const CMatcherPool&) = delete;
  CMatcherPool& operator=(const CMatcherPool&) = delete;

  // Whether the pool answers: the document is loaded there, with at least nMinRules rules. False
  // while it is being loaded, and for good once it was refused or too small.
  bool Ready();
  // Whether it is worth asking the pool about `nPaths` paths (see Settings::nMinWork).
  bool Worth(std::size_t nPaths);
  // The generation of the rules the pool answers with: 1 for the first document, each Reload()'s
  // after it.
  std::uint64_t Generation();

  enum class Answer { kMatch, kNoMatch, kUnanswered };
  // Asks about every path of `vecPaths` and calls `each(n, answer, rule)` for each, in their
  // order, once all are answered; `rule` is the rule's text with kMatch. kUnanswered for a path
  // the pool could not answer (not ready, its matchers failing twice over, a path too long): the
  // caller answers it.
  void Ask(const std::vector<std::string>& vecPaths,
           const std::function<void(std::size_t, Answer, const std::string&)>& each);

  // Loads `strDocument` in the pool: once it returns ok, every answer is of its rules (a new
  // generation); when it fails, the rules before stay in force.
  Status Reload(const std::string& strDocument);

  // The matchers' pids now (for what they hold, or a test that stops one).
  std::vector<pid_t> Matchers();

  struct Stats {
    unsigned nMatchers = 0;          // running now
    unsigned nReplaced = 0;          // matchers that died or hung, replaced
    unsigned long long nAsked = 0;   // paths answered by the pool
    std::size_t nMostPrivateKb = 0;  // the largest private memory of a matcher now, in kB
  };
  Stats TakeStats();

 private:
  struct Matcher {
    int nFd = -1;
    pid_t nPid = -1;
    std::uint64_t nGeneration = 0;
  };

  CMatcherPool(int nControl, pid_t nForker, const Settings& settings);
  // Reads the forker's word on its first load, waiting at most `wait`.
  void ReadLoaded(std::chrono::milliseconds wait) VULFIX_REQUIRES(m_mutex);
  // A new matcher of the generation in force, or false.
  bool Spawn(Matcher& matcher) VULFIX_REQUIRES(m_mutex);
  static void Retire(Matcher& matcher);
  std::chrono::steady_clock::duration Allowance(std::size_t nPaths) const VULFIX_REQUIRES(m_mutex);

  const int m_nControl;
  const pid_t m_nForker;
  const Settings m_settings;
  CMutex m_mutex;
  enum class State {
    kWaiting,  // for the first question worth asking, to begin (!Settings::bLoadAtOnce)
    kLoading,
    kReady,
    kUnused
  } m_eState VULFIX_GUARDED_BY(m_mutex) = State::kLoading;
  std::uint64_t m_nGeneration VULFIX_GUARDED_BY(m_mutex) = 0;
  std::uint64_t m_nRules VULFIX_GUARDED_BY(m_mutex) = 0;
  std::vector<Matcher> m_vecMatchers VULFIX_GUARDED_BY(m_mutex);
  Stats m_stats VULFIX_GUARDED_BY(m_mutex);
};

// The threads of this process now (/proc/self/task), or 0 when it cannot say.
std::size_t ThreadsOfThisProcess();

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_POOL_MATCHERPOOL_H_
