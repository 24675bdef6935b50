// A reload of the rule document, from the change or the signal that asks for it to the answer
// that says it is done: the document's watch and when a load is due, the load (CLoader, on its
// threads), the walk of everything beside the loop that reports what the new rules match
// (CReconcileWalk, on its threads), the rules in force, a refusal since, and the answers to
// `vulfix-scan --reload`. One reload at a time, each with its walk (or, where the watch knows the
// tree, the questions about the paths there the new rules may answer, beside the loop as a walk
// is; none for the document in force):
//
//   idle --due--> loading --taken--> walking --walked--> idle
//                    |                  (a walk on the loop when no thread is to be had)
//                    +--refused--------------------------> idle
//
// and again at once if asked meanwhile.
#ifndef MORVILVULFIX_SCAN_WATCH_RELOAD_H_
#define MORVILVULFIX_SCAN_WATCH_RELOAD_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include <morvilVulFix/IVulFixInterface.h>

#include "Scanner.h"
#include "Status.h"
#include "ThreadSafety.h"
#include "cli/Options.h"
#include "report/Printer.h"
#include "watch/DirectoryWatches.h"
#include "watch/EventAnswerer.h"
#include "watch/EventLoop.h"
#include "watch/LiveSet.h"
#include "watch/Loader.h"
#include "watch/ReconcileWalk.h"
#include "watch/ReloadAnswer.h"
#include "watch/Roots.h"
#include "watch/ServiceNotify.h"
#include "watch/Signals.h"
#include "watch/Unreadable.h"
#include "watch/WatchEnv.h"
#include "watch/WatchLog.h"
#include "watch/WayWatch.h"

namespace vulfix_scan {

// What stat() tells of the rule document just before its first read, for the watch to tell,
// once its watch on the document is set, whether a write may have come between that read and the
// watch: then unseen (DocumentMayHaveChanged()).
struct DocumentStamp {
  bool bKnown = false;
  bool bRegular = false;
  dev_t nDevice = 0;
  ino_t nInode = 0;
  off_t nSize = 0;
  timespec modified{};
  timespec changed{};
  timespec taken{};  // when stat() was asked (CLOCK_REALTIME)
};
DocumentStamp StampDocument(const std::string& strPath);
// Whether the document at `strPath` may differ from what was read after `before` was taken:
// another file there, another size or time, or a time so close to the stamp's that a write in the
// same tick of the file system's clock would leave it as it was. For a FIFO or a device, only
// another file there: reading it again would wait for a writer. An unknown stamp may have.
bool DocumentMayHaveChanged(const DocumentStamp& before, const std::string& strPath);

// The load that came before a watch.
struct FirstLoad {
  std::size_t nRules = 0;
  std::string strDigest;  // the document's SHA-256, in hex
  double dMilliseconds = 0;
  // The watch starts again in the process (a root leads elsewhere now): the document is read
  // again before its first walk, and loaded unless its digest is strDigest; whatever its digest
  // with bUnsure (a load was under way as the last watch ended, which the plug-in may have taken).
  bool bAgain = false;
  bool bUnsure = false;
  // The document as it was just before that read: at the first start, read again once its watch
  // is set if it may have changed since (and loaded unless its digest is strDigest).
  DocumentStamp stamp;
};

// The loop's thread only (g_loopThread). The loader's and the walk's threads reach only what
// those classes keep, the live set, and CReload::CWalkHost.
class CReload final {
 public:
  using Clock = IWatchEnv::Clock;

  // The rules in force: the load that put them there.
  struct InForce {
    std::size_t nRules = 0;
    std::string strDigest;  // the SHA-256 of their document, in hex
    std::string strLoadedAt;
    double dMilliseconds = 0;  // how long their load took, for its line
  };

  // `strLabel` names the document in the lines; `worker` is the plug-in `scanner` asks, which a
  // reload's walk asks too.
  CReload(const Options& options, const std::string& strLabel, const RulesReader& read,
          IVulFixInterface& worker, CScanner& scanner, CPrinter& printer, IWatchEnv& env,
          CRoots& roots, CDirectoryWatches& watches, CSignals& signals, CServiceNotifier& notify,
          CLiveSet& live, CEventAnswerer& answerer, CUnreadable& unreadable);
  // A walk still under way is cancelled and waited for (End()).
  ~CReload();
  CReload(const CReload&) = delete;
  CReload& operator=(const CReload&) = delete;

  // Ok once the loader can tell a load done; else why not (see CLoader::Opened()).
  const Status& Opened() const VULFIX_REQUIRES(g_loopThread) { return m_loader.Opened(); }
  // The rules the watch starts with, `first`'s; one that starts again reads the document first
  // (FirstLoad::bAgain), and so does the first watch when the document may have changed since
  // its read (FirstLoad::stamp), the way to it watched already (WatchDocument()): every change
  // after is seen.
  void Begin(const FirstLoad& first) VULFIX_REQUIRES(g_loopThread);
  // After the first walk, begun at `walkStart`: the line of the rules in force, with what it
  // found.
  void SayFirstLoad(Clock::time_point walkStart) VULFIX_REQUIRES(g_loopThread);

  // Watches the way to the document afresh; a folder that cannot be watched is said.
  void WatchDocument() VULFIX_REQUIRES(g_loopThread);
  int DocumentFd() const VULFIX_REQUIRES(g_loopThread) { return m_document.Fd(); }
  // Once DocumentFd() polls readable: a change of the document, or of the way to it, asks for a
  // load once it has settled.
  void DocumentChanged() VULFIX_REQUIRES(g_loopThread);
  // SIGHUP: a load now, whatever changed.
  void Ask() VULFIX_REQUIRES(g_loopThread);
  // When the next load is due; Clock::time_point::max() when none is asked.
  Clock::time_point NextDue() const VULFIX_REQUIRES(g_loopThread) { return m_due; }
  // Starts the load that is due, after the loop's wake; one asked while another or its walk runs
  // waits for its end.
  void StartIfDue() VULFIX_REQUIRES(g_loopThread);

  // The load's end, once LoaderFd() polls readable. Returns true when the reload is over (the
  // document refused, or its walk made on the loop): the service manager is to hear the watch is
  // ready again, and the answer (SendAnswer()) then goes.
  int LoaderFd() const VULFIX_REQUIRES(g_loopThread) { return m_loader.Fd(); }
  bool LoadDone() VULFIX_REQUIRES(g_loopThread);
  // The walk's end, once WalkFd() (-1 while none runs) polls readable: what it did not match again
  // is withdrawn, its line said. Returns true when the reload is over, as LoadDone() does; false
  // when the walk was cut short by the watch's end.
  int WalkFd() const VULFIX_REQUIRES(g_loopThread) {
    return m_pWalk != nullptr ? m_pWalk->Fd() : -1;
  }
  bool WalkDone() VULFIX_REQUIRES(g_loopThread);
  // The answer to a reload over, for the command that asked for it, once the watch is ready.
  void SendAnswer() VULFIX_REQUIRES(g_loopThread) { m_answers.Send(); }

  // The watch's end: a walk still under way ends, and withdraws nothing.
  void End() VULFIX_REQUIRES(g_loopThread);
  // A read that waits on a FIFO or a stalled stream ends now, and so do later ones.
  void GiveUp() VULFIX_REQUIRES(g_loopThread) { m_loader.GiveUp(); }

  const InForce& Rules() const VULFIX_REQUIRES(g_loopThread) { return m_inForce; }
  // When a document was last refused since the last load, and why; empty when none was.
  const std::string& Refused() const VULFIX_REQUIRES(g_loopThread) { return m_strRefused; }
  // Whether a load runs: the plug-in may have taken its document by now.
  bool Loading() const VULFIX_REQUIRES(g_loopThread) { return m_loader.Running(); }
  // Whether a reload's walk could not read a root (the scanner said it).
  bool HadError() const VULFIX_REQUIRES(g_loopThread) { return m_bError; }

 private:
  // What a reload's walk tells the watch, from its threads.
  class CWalkHost final : public IReconcileHost {
   public:
    CWalkHost(CLiveSet& live, CPrinter& printer, CDirectoryWatches& watches,
              CUnreadable& unreadable)
        : m_live(live), m_printer(printer), m_watches(watches), m_unreadable(unreadable) {}
    void WalkMatched(const std::string& strPath, const std::string& strRule) override {
      m_live.ReloadMatched(strPath, strRule);
    }
    bool OutputFailed() const override { return m_printer.Failed(); }
    bool FlushOutput() override { return m_printer.Flush(); }
    void WalkEntered(int nFd) override { m_watches.Source().Entered(nFd); }
    void WalkWarn(const std::string& strPath, const Status& why) override {
      m_unreadable.Warn(strPath, why);
    }
    void WalkStarved(const std::string& strPath, int nErrno) override {
      m_unreadable.Starved(strPath, nErrno);
    }
    void WalkSays(const std::string& strMessage) override;
    bool AnsweredByLoop(const std::string& strPath) override {
      return m_live.AnsweredByLoop(strPath);
    }
    const CUnreadable& Unreadable() const { return m_unreadable; }

   private:
    CLiveSet& m_live;
    CPrinter& m_printer;
    CDirectoryWatches& m_watches;
    CUnreadable& m_unreadable;
  };

  enum class State { kIdle, kLoading, kWalking };

  // A load's outcome: true when its rules are in force now (their walk to come); else it is said
  // refused, the rules kept.
  bool Take(const CLoader::Result& result) VULFIX_REQUIRES(g_loopThread);
  // A load of the document in force, not made (CLoader::Result::bUnchanged): the reload is over.
  void Unchanged(CLoader::Result& result) VULFIX_REQUIRES(g_loopThread);
  // What the new rules match, against what was reported: a walk of everything beside the loop,
  // which answers the events that come meanwhile with the same rules. Returns false when it was
  // made on the loop, for want of a thread, and so is over.
  bool StartWalk() VULFIX_REQUIRES(g_loopThread);
  // The reload over: its line and the answer, unless the watch is ending; and the next, if asked.
  void Over(bool bSay) VULFIX_REQUIRES(g_loopThread);
  // The line of the rules in force, with what their walk since `walkStart` changed.
  void Say(Clock::time_point walkStart) VULFIX_REQUIRES(g_loopThread);

  const Options& m_options;
  const std::string m_strLabel;
  IVulFixInterface& m_worker;
  CScanner& m_scanner;
  IWatchEnv& m_env;
  CRoots& m_roots;
  CDirectoryWatches& m_watches;
  CSignals& m_signals;
  CServiceNotifier& m_notify;
  CLiveSet& m_live;
  CEventAnswerer& m_answerer;
  CLoader m_loader VULFIX_GUARDED_BY(g_loopThread);
  CWalkHost m_walkHost;  // only what is safe from the walk's threads
  CWayWatch m_document VULFIX_GUARDED_BY(g_loopThread);
  State m_eState VULFIX_GUARDED_BY(g_loopThread) = State::kIdle;
  Clock::time_point m_due VULFIX_GUARDED_BY(g_loopThread) = Clock::time_point::max();
  bool m_bAgain VULFIX_GUARDED_BY(g_loopThread) = false;  // asked while one ran
  // The document read again as the watch began (Begin()) was taken: answered after the first walk.
  bool m_bAnswerFirstWalk VULFIX_GUARDED_BY(g_loopThread) = false;
  // The way to the document is to be watched afresh before the next load.
  bool m_bWatchAgain VULFIX_GUARDED_BY(g_loopThread) = false;
  InForce m_inForce VULFIX_GUARDED_BY(g_loopThread);
  std::string m_strRefused VULFIX_GUARDED_BY(g_loopThread);
  CReloadAnswers m_answers VULFIX_GUARDED_BY(g_loopThread);  // to the command that asked
  // The filter of the rules in force as a load starts, until its walk takes it.
  std::shared_ptr<const CNameFilter> m_pFilterInForce VULFIX_GUARDED_BY(g_loopThread);
  std::unique_ptr<CReconcileWalk> m_pWalk VULFIX_GUARDED_BY(g_loopThread);
  Clock::time_point m_walkStart VULFIX_GUARDED_BY(g_loopThread);  // when it began
  // How the last load's rules reached what was reported, and how many paths were asked.
  LoadLine::Reached m_eReached VULFIX_GUARDED_BY(g_loopThread) = LoadLine::Reached::kWalk;
  std::size_t m_nAsked VULFIX_GUARDED_BY(g_loopThread) = 0;
  bool m_bError VULFIX_GUARDED_BY(g_loopThread) = false;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_RELOAD_H_
