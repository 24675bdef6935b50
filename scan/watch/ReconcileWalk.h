// The walk of everything after a load, on a thread of its own beside the loop, which goes on
// answering events meanwhile with the same rules; and what decides, path by path, whether the
// walk's answer or the loop's stands.
#ifndef MORVILVULFIX_SCAN_WATCH_RECONCILEWALK_H_
#define MORVILVULFIX_SCAN_WATCH_RECONCILEWALK_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

#include <morvilVulFix/IVulFixInterface.h>

#include "Scanner.h"
#include "Status.h"
#include "cli/Options.h"
#include "report/MatchSink.h"
#include "rules/NameFilter.h"
#include "watch/RuleChanges.h"
#include "watch/TreeView.h"
#include "watch/WalkVisitor.h"

namespace vulfix_scan {

// What the loop's thread has looked at since the walk began. The walk reads a directory, then
// asks about its entries; the loop answers a path when its events say so. Whichever looks last
// is right, and the loop's look at a path is always the newer where both looked: a change after
// it brings an event, which the loop answers again, whereas the walk may have listed a
// directory long before it asks about an entry of it. So once the loop has looked at a path (or
// walked or withdrawn a tree above it), the walk's answer for it is dropped.
//
// Not thread-safe: the live set guards it with its matches. Memory: one copy of each path
// the loop looked at while the walk runs, which the event source's own bounds keep in check.
class CNewerAnswers {
 public:
  // The loop answered the one path `strPath`.
  void Path(const std::string& strPath) { m_paths.insert(strPath); }
  // The loop walked or withdrew `strPath` and everything below it.
  void Tree(const std::string& strPath) { m_trees.insert(strPath); }
  // Whether the loop's answer for `strPath` is newer than any the walk can give: it looked at
  // that path, or at a tree that holds it. O(depth of the path).
  bool Covers(const std::string& strPath) const;
  void Clear() {
    m_paths.clear();
    m_trees.clear();
  }

 private:
  std::unordered_set<std::string> m_paths;
  std::unordered_set<std::string> m_trees;
};

// What the walk tells the watch, from the walk's threads, any of them at any time.
class IReconcileHost {
 public:
  // A path the walk matched, with the rule it matched.
  virtual void WalkMatched(const std::string& strPath, const std::string& strRule) = 0;
  // Whether what is matched can go nowhere any more (the output failed); and to flush it.
  virtual bool OutputFailed() const = 0;
  virtual bool FlushOutput() = 0;
  // The directory open on `nFd` is entered (for the event source).
  virtual void WalkEntered(int nFd) = 0;
  // An entry the walk could not read, and why; one it could not read for want of descriptors or
  // memory (EMFILE, ENFILE, ENOMEM).
  virtual void WalkWarn(const std::string& strPath, const Status& why) = 0;
  virtual void WalkStarved(const std::string& strPath, int nErrno) = 0;
  // Whether the loop has answered `strPath` since the walk began: the walk does not ask.
  virtual bool AnsweredByLoop(const std::string& strPath) = 0;
  // What the walk's scanner has to say (a root it could not read), as it stands.
  virtual void WalkSays(const std::string& strMessage) = 0;

 protected:
  ~IReconcileHost() = default;
};

// Walks every root given on the command line once, with the watch's walk settings and the
// filter it is given, or, given what the watch knows of the tree, asks about the paths there the
// filter passes and reads no directory; on a thread of its own and a scanner of its own (so that
// the loop's queries and this walk's never share a querier or a matching thread); the plug-in is
// shared, and serialises their matches. Directories are not watched again: they are watched
// already.
//
// Started, cancelled and joined by one thread (the loop's).
class CReconcileWalk final : private IMatchSink, private IWalkHost {
 public:
  // The number of a root as given on the command line (CRoots::Number()); from the walk's thread.
  using RootNumber = std::function<std::size_t(const std::string& strRoot)>;

  // Its questions to the plug-in wait for the loop's (`turns`). With `pView` (which must outlive
  // the walk), the paths it knows are asked about instead of a walk's: those whose answer may
  // differ from the one the rules of `pInForce` gave (CRuleChanges), and that `pFilter` passes (a
  // path it refuses has no rule now, and needs no question).
  CReconcileWalk(const Options& options, IVulFixInterface& worker, CPluginTurns& turns,
                 std::shared_ptr<const CNameFilter> pFilter, RootNumber number,
                 IReconcileHost& host, const CTreeView* pView = nullptr,
                 std::shared_ptr<const CNameFilter> pInForce = nullptr);
  // Cancels the walk and waits for it.
  ~CReconcileWalk();

  CReconcileWalk(const CReconcileWalk&) = delete;
  CReconcileWalk& operator=(const CReconcileWalk&) = delete;

  // Starts the walk; a failure (no eventfd, no thread) says why, and nothing runs.
  Status Start();
  // Polls readable once the walk has ended, and stays so; -1 before Start().
  int Fd() const { return m_nDone; }
  // The walk ends as soon as its threads look, and matches nothing more: any thread.
  void Cancel() { m_bCancel.store(true); }
  // Waits for the walk's end.
  void Join();
  // After Join(): whether it walked every root to its end, uncancelled; whether a root could
  // not be read (the scanner said so).
  bool Whole() const { return m_bWhole; }
  bool HadError() const { return m_scanner.HadError(); }
  // After Join(), with a view: how many of its paths were asked about; whether the answer for
  // `strPath` may have changed (always, for a walk), so that a path the walk did not match again
  // is to be withdrawn.
  std::size_t Asked() const { return m_nAsked; }
  bool MayChange(const std::string& strPath) const {
    return m_pChanges == nullptr || m_pChanges->MayChange(strPath);
  }

 private:
  // IMatchSink, for the scanner
  void OnMatch(const std::string& strPath, const std::string& strRule) override;
  bool Flush() override { return m_host.FlushOutput(); }
  // Cancelled, its matches go nowhere either: its scanner stops asking, the paths its walk has
  // queued and not matched yet among them (with a large document, each takes a while).
  bool Failed() const override {
    return m_bCancel.load(std::memory_order_relaxed) || m_host.OutputFailed();
  }
  // IWalkHost, for the walk's visitors
  bool StopAsked() override { return m_bCancel.load(std::memory_order_relaxed); }
  bool StopSeen() const override { return m_bCancel.load(std::memory_order_relaxed); }
  void Entered(const std::string& strPath, int nFd, std::size_t nRoot, long long nDepth,
               bool bWatch) override;
  void Appeared(const std::string&, unsigned char, std::size_t) override {}  // not in this walk
  // What the watch knows of the tree is the loop's: this walk's listings may be older than the
  // loop's look at them.
  void Found(const std::string&) override {}  // (the paths)
  void Warn(const std::string& strPath, const Status& why) override {
    m_host.WalkWarn(strPath, why);
  }
  void Starved(const std::string& strPath, int nErrno) override {
    m_host.WalkStarved(strPath, nErrno);
  }

  void Run();
  // The view's paths the filter passes, asked about one by one.
  void AskKnown();

  IReconcileHost& m_host;
  const RootNumber m_number;
  const CTreeView* const m_pView;
  const std::shared_ptr<const CNameFilter> m_pInForce;
  std::unique_ptr<const CRuleChanges> m_pChanges;  // made by AskKnown(), read after Join()
  CScanner m_scanner;
  std::atomic<bool> m_bCancel{false};
  bool m_bWhole = false;     // written by the walk's thread, read after Join()
  std::size_t m_nAsked = 0;  // the same
  int m_nDone = -1;
  std::thread m_thread;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_RECONCILEWALK_H_
