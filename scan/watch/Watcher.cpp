#include "watch/Watcher.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <utility>

#include "ErrorText.h"
#include "ExitCode.h"
#include "Fatal.h"
#include "report/Messages.h"
#include "report/Output.h"
#include "watch/DirectoryWatches.h"
#include "watch/EventLoop.h"
#include "watch/Reconciler.h"
#include "watch/ReloadAnswer.h"
#include "watch/Roots.h"
#include "watch/ServiceNotify.h"
#include "watch/Signals.h"
#include "watch/WatchLog.h"
#include "watch/WatchMemory.h"
#include "watch/WayWatch.h"
#include "watch/sources/MountTable.h"

namespace vulfix_scan {

namespace {

using Clock = IWatchEnv::Clock;

// The rule document is loaded this long after the first change seen, so that a write in several
// steps, or a write then a rename, is loaded once, and a document rewritten without pause is
// still loaded this often.
constexpr auto kRulesSettle = std::chrono::milliseconds(30);
// The most buffers of events read in one turn of the loop (its budget for the event source),
// before the settled paths are answered and a load is looked at.
constexpr int kReadsPerRound = 64;
// The most bytes of records waiting for a reader that is slow to read them: past them the loop
// waits, and so reads no events (a queue of the kernel's that overflows is made good by a walk).
constexpr std::size_t kMaxQueuedOutput = 1u << 20;
// How long the records still queued at the end are given to reach a reader.
constexpr auto kDrainLimit = std::chrono::milliseconds(50);

// Starts the watch's parts, runs its loop and stops them: the roots and the event source, the
// reconciler, the loader and the document's watch, the mount table, the service manager's
// protocol.
class CWatcher final {
 public:
  CWatcher(const Options& options, const std::string& strLabel, const FirstLoad& first,
           const RulesReader& read, IVulFixInterface& worker, CScanner& scanner, CPrinter& printer,
           COutput& output, IWatchEnv& env)
      : m_env(env),
        m_options(options),
        m_strLabel(strLabel),
        m_first(first),
        m_scanner(scanner),
        m_output(output),
        m_reconciler(options, env, worker, scanner, printer, m_roots, m_watches, m_signals,
                     m_notify),
        m_loader(read, worker, scanner, printer),
        m_answers(options.strStateDirectory) {}

  // Whether Run() ended for the watch to start again, a root leading elsewhere now.
  bool StartsAgain() const { return m_reconciler.StartsAgain(); }
  // The rules in force, for the watch that starts again, and whether the plug-in may hold others.
  FirstLoad InForce() const {
    FirstLoad load;
    load.nRules = m_nRulesInForce;
    load.strDigest = m_strRulesDigest;
    load.bAgain = true;
    load.bUnsure = m_loader.Running();
    return load;
  }

  // The output outlives the watch: the program flushes it once more at the end, and a watch
  // started again takes it over. A record that waits then for room in its queue must not ask a
  // watch that is gone whether to stop: once a watch has ended, it gives up at once.
  ~CWatcher() {
    if (!m_output.WritesDirectly()) {
      m_output.WriteFromThread(kMaxQueuedOutput, [] { return true; });
    }
  }

  CWatcher(const CWatcher&) = delete;
  CWatcher& operator=(const CWatcher&) = delete;

  ExitCode Run() {
    SetLogStyle(m_options.eFormat == OutputFormat::kJson, StandardErrorIsJournal());
    if (const Status opened = m_roots.Open(m_options); !opened.Ok()) {
      Complain(opened.Why());
      return kExitError;
    }
    // Blocked before any thread starts, so that every thread leaves them to the signalfd.
    const Status signals = m_signals.Open();
    if (!signals.Ok() || !m_loader.Opened().Ok()) {
      Complain(std::string("cannot watch: ") +
               ErrorText(signals.Ok() ? m_loader.Opened().Errno() : signals.Errno()));
      return kExitError;
    }
    // What keeps the watch true however many descriptors are left once the source and the
    // walks have taken theirs: the mount table and the ways to the document and to the roots,
    // each opened first.
    LogMountTable(m_mounts.Open());
    WatchDocument();
    m_reconciler.WatchRootWays();
    // Started with the signals blocked, as every thread. A record waiting for room gives up once
    // the watch is asked to end.
    // SIGUSR1 is answered meanwhile too: a watch held up by its reader still tells its state.
    m_output.WriteFromThread(kMaxQueuedOutput, [this] {
      const bool bStop = m_signals.StopAsked();
      if (m_signals.TakeStateAsked()) {
        LogStateWhileWriting();
      }
      return bStop;
    });
    if (!ChooseSource()) {
      return kExitError;
    }
    m_strRulesLoadedAt = UtcTimestamp();
    m_strRulesDigest = m_first.strDigest;
    m_nRulesInForce = m_first.nRules;
    m_dLoadMilliseconds = m_first.dMilliseconds;
    if (m_first.bAgain) {  // the document as it is now, its watch set: every change after is seen
      const std::unique_ptr<CLoader::Result> pResult =
          m_loader.LoadNow(m_first.bUnsure ? std::string() : m_first.strDigest, m_signals);
      if (pResult != nullptr && !pResult->bUnchanged) {
        TakeLoad(*pResult);
      }
    }
    if (const Status started = m_reconciler.StartFeed(m_nRulesInForce, m_strRulesDigest);
        !started.Ok()) {
      Complain("cannot keep the generation: " + started.Why());
      return kExitError;
    }
    const Clock::time_point walkStart = m_env.Now();
    if (m_options.nSyncIntervalSeconds > 0) {  // counted from the start
      m_nextSyncAt = walkStart + std::chrono::seconds(m_options.nSyncIntervalSeconds);
    }
    m_reconciler.FirstWalk();
    m_scanner.EndProgress();
    LogLimitReached(m_watches.RefusedByLimit(), m_watches.Size(),
                    !m_watches.Source().WatchesTrees());
    m_roots.Counted();
    if (!m_signals.StopSeen()) {
      m_reconciler.LogLoad(m_strLabel, m_nRulesInForce, m_strRulesDigest, m_dLoadMilliseconds,
                           m_strRulesLoadedAt, walkStart);
      Ready();
      Loop();
    }
    m_reconciler.EndWatch();  // a walk after a load still under way ends; the feed's last record
    // A SIGUSR1 that a walk read as the watch was ending is answered still.
    if (m_signals.TakeStateAsked()) {
      LogStateLine();
    }
    if (StartsAgain() && !m_signals.StopSeen() && FatalError() == 0) {
      // Started again in this process, on what the roots lead to now: a new start record and
      // snapshot, the output and its reader kept, and no restart of the unit spent on it.
      m_loader.GiveUp();
      m_notify.Send("STATUS=a root leads elsewhere: starting again");
      return kExitError;
    }
    m_notify.Send("STOPPING=1");
    m_loader.GiveUp();  // a read that waits on a FIFO or a stalled stream ends now
    // What the reader has not taken yet it gets now, unless it has stopped reading.
    m_output.Drain(kDrainLimit);
    // A write that failed is said once at the end, with the records it left unwritten.
    if (m_output.Dropped() > 0 && !m_output.Failed()) {
      LogUnread(m_output.DroppedRecords(), m_output.Dropped());
    }
    LogStarved(m_reconciler.Starved(), m_reconciler.StarvedErrno());
    if (m_options.bStats) {
      LogStateLine();
    }
    if (m_bError || m_watches.HadError() || m_reconciler.HadError() || m_scanner.HadError()) {
      return kExitError;
    }
    return m_reconciler.Live() > 0 ? kExitMatch : kExitNoMatch;
  }

 private:
  // Takes the event source --watch-with asks for from the environment, and says which in the
  // line that starts the watch. Returns false when none can be had.
  bool ChooseSource() {
    SourceRequest request;
    request.vecRoots = m_roots.Paths();
    request.eWith = m_options.eWatchWith;
    request.bOneFileSystem = m_scanner.WalkSettings().bOneFileSystem;
    request.bWriters = m_options.eFormat == OutputFormat::kJson;
    request.bContent = (m_scanner.WalkSettings().nTypes & kTypeEmpty) != 0;
    SourceChoice choice = m_env.OpenSource(request);
    if (choice.pSource == nullptr) {
      Complain(choice.status.Why());
      return false;
    }
    m_watches.SetSource(std::move(choice.pSource));
    if (LogStart(m_watches.Source().Name(), choice.fellBack, choice.vecUnwatched)) {
      m_bError = true;  // what changes below a root there goes unseen
    }
    return true;
  }

  // The loop: events, signals and finished loads, until SIGINT or SIGTERM, or no root is left.
  void Loop() {
    CEventLoop loop(m_env);
    // A walk the last round made may have read a signal off the loop's descriptor.
    loop.BeforeWait([this] {
      if (m_signals.TakeHangUp()) {
        m_reloadAt = m_env.Now();
      }
      if (m_signals.TakeStateAsked()) {
        LogStateLine();
      }
      if (m_signals.TakeSnapshotAsked()) {
        SendSnapshot();
      }
      if (m_env.Now() >= m_nextSyncAt) {
        m_nextSyncAt = m_env.Now() + std::chrono::seconds(m_options.nSyncIntervalSeconds);
        m_reconciler.SyncAgain();
      }
      KeepStatus();
      m_notify.PetIfDue();
      KeepCounts();
      // Asked to end, nothing left to watch, or a write failed.
      return !m_signals.StopSeen() && !m_roots.NoneLeft() && !m_scanner.Stopping();
    });
    // The source's events first in every wake, within its budget: a source that sees a whole file
    // system hears of everything done on it, and the kernel's queue is short.
    loop.Add([this] { return m_watches.Source().Fd(); }, POLLIN, POLLIN,
             [this] {
               const CPluginTurns::CUrgent urgent(m_reconciler.Turns());  // the buffer's answers
               const bool bMore = m_watches.Source().Read([this](const FileEvent& event) {
                 if (!m_roots.NoneLeft()) {
                   m_reconciler.HandleEvent(event);
                 }
               });
               // The source goes on without what failed (its events read here as they come).
               LogSourceFailure(m_watches.Source().Name(), m_watches.Source().TakeFailure());
               return bMore ? CEventLoop::Handled::kMore : CEventLoop::Handled::kDone;
             },
             {CEventLoop::Priority::kFirst, kReadsPerRound});
    loop.Add([this] { return m_signals.Fd(); }, POLLIN, POLLIN,
             [this] {
               return CEventLoop::GoOnIf(m_signals.Read([this](int nSignal) {
                 if (nSignal == SIGHUP) {
                   m_reloadAt = m_env.Now();
                 } else if (nSignal == SIGUSR2) {
                   SendSnapshot();
                 } else {
                   LogStateLine();
                 }
               }));
             });
    // Standard output too, for a reader that has gone (a pipe's POLLERR, a socket's or a
    // terminal's POLLHUP): a watch that writes nothing for hours finds it out at once.
    loop.Add([this] { return m_output.Fd(); }, 0, POLLERR | POLLHUP,
             [this] {
               m_output.Fail(EPIPE);
               return CEventLoop::Handled::kEnd;
             });
    loop.Add([this] { return m_document.Fd(); }, POLLIN, POLLIN,
             [this] {
               if (m_document.ReadChanged()) {
                 m_bWatchDocumentAgain = true;
                 m_reloadAt = std::min(m_reloadAt, m_env.Now() + kRulesSettle);
               }
               return CEventLoop::Handled::kDone;
             });
    loop.Add([this] { return m_roots.WaysFd(); }, POLLIN, POLLIN,
             [this] {
               return CEventLoop::GoOnIf(!m_roots.ReadWaysChanged() ||
                                         m_reconciler.RootsLeadWhereTheyDid());
             });
    loop.Add(
        [this] { return m_mounts.Fd(); }, POLLPRI, POLLPRI | POLLERR,
        [this] { return CEventLoop::GoOnIf(m_reconciler.MountsChanged(m_mounts.ReadChanges())); });
    loop.Add([this] { return m_loader.Fd(); }, POLLIN, POLLIN,
             [this] {
               FinishLoad();
               return CEventLoop::Handled::kDone;
             });
    loop.Add([this] { return m_reconciler.ReconcileFd(); }, POLLIN, POLLIN,
             [this] {
               if (m_reconciler.FinishReconcile()) {
                 FinishReload();
               }
               return CEventLoop::Handled::kDone;
             });
    loop.AfterWake([this] {
      m_reconciler.AnswerDue();
      if (m_reloadAt != Clock::time_point::max() && m_env.Now() >= m_reloadAt) {
        StartLoad();
      }
      return !m_scanner.Stopping();  // a write failed
    });
    loop.AddTimer([this] { return m_reloadAt; });
    loop.AddTimer([this] { return m_reconciler.NextDue(); });
    loop.AddTimer([this] { return m_notify.NextPet(); });
    loop.AddTimer([this] { return m_nextSyncAt; });
    loop.AddTimer([this] { return m_status.Due(); });
    if (const Status waited = loop.Run(); !waited.Ok()) {
      Complain("cannot wait for events: " + waited.Why());
      m_bError = true;
    }
  }

  // Loads the rule document again, off the loop (see CLoader).
  void StartLoad() {
    m_reloadAt = Clock::time_point::max();
    // One at a time, each with its walk: a load while the last one's walk runs would change the
    // rules under it.
    if (m_loader.Running() || m_reconciler.Reconciling()) {
      m_bLoadAgain = true;
      return;
    }
    if (m_bWatchDocumentAgain) {  // a link on the way, or a folder, changed: the way may be new
      m_bWatchDocumentAgain = false;
      WatchDocument();
    }
    m_notify.Reloading();
    m_loader.Start();
  }

  void FinishLoad() {
    const std::unique_ptr<CLoader::Result> pResult = m_loader.Finish();
    if (pResult != nullptr && TakeLoad(*pResult)) {
      // What the new rules match, against what was reported: a walk of everything beside the
      // loop, which answers the events that come meanwhile with the same rules. A directory
      // made during the walk is walked, and watched, when its event is read. The reload is done
      // once the walk is (FinishReload()).
      m_walkStart = m_env.Now();
      if (!m_reconciler.Reconcile(pResult->strDigest)) {
        FinishReload();
      }
      return;
    }
    Ready();
    LoadAgainIfAsked();
  }

  // A load's outcome: true when its rules are in force now (their walk to come); else it is said
  // refused, the rules kept.
  bool TakeLoad(const CLoader::Result& result) {
    if (!result.status.Ok()) {
      m_strRejected = UtcTimestamp() + ": " + result.status.Why().substr(0, 200);
      m_answers.Refused(m_strLabel, result, m_strRulesLoadedAt, m_strRulesDigest);
      return false;
    }
    m_answers.Taken(result);
    m_strRejected.clear();
    m_nRulesInForce = result.nRules;
    m_strRulesLoadedAt = UtcTimestamp();
    m_strRulesDigest = result.strDigest;
    m_dLoadMilliseconds = result.dMilliseconds;
    return true;
  }

  // After the walk of a load: its line, and readiness again.
  void FinishReload() {
    GiveBackFreeMemory();  // the old rules and filter, and what the walk held
    if (!m_signals.StopSeen()) {
      m_reconciler.LogLoad(m_strLabel, m_nRulesInForce, m_strRulesDigest, m_dLoadMilliseconds,
                           m_strRulesLoadedAt, m_walkStart);
      m_answers.Loaded(m_strLabel, m_strRulesLoadedAt);  // the walk over, the rules in force
    }
    Ready();
    LoadAgainIfAsked();
  }

  // A load asked for while the last one, or its walk, ran.
  void LoadAgainIfAsked() {
    if (m_bLoadAgain) {
      m_bLoadAgain = false;
      m_reloadAt = m_env.Now();
    }
  }

  // READY=1, with the status as it is now.
  void Ready() {
    const std::string strStatus = ServiceStatus();
    m_notify.Send("READY=1\nSTATUS=" + strStatus);
    m_status.SentWith(strStatus, m_env.Now());
    m_answers.Send();  // a reload's answer, once the manager has the state it tells of
  }

  // STATUS= kept as the watch stands, at most once a second (CStatusLine).
  void KeepStatus() {
    if (!m_notify.Enabled()) {
      return;
    }
    const Clock::time_point now = m_env.Now();
    m_status.Set(ServiceStatus(), now);
    m_status.SendIfDue(now);
  }

  // What the service manager shows: the counts, the rules in force, a document refused since,
  // the directories the limit left unwatched: "40 matches live, 102 watches (inotify); rules
  // sha256 9c1a3ee7c382 loaded at T; document refused at T (the rules stay); 3 directories not
  // watched".
  std::string ServiceStatus() {
    std::string strStatus = StatusText(m_reconciler.Sizes()) + "; rules sha256 " +
                            m_strRulesDigest.substr(0, 12) + " loaded at " + m_strRulesLoadedAt;
    if (!m_strRejected.empty()) {
      strStatus += "; document refused at " + m_strRejected + " (the rules stay)";
    }
    if (const std::size_t nRefused = m_watches.RefusedByLimit(); nRefused > 0) {
      strStatus += "; " + std::to_string(nRefused) +
                   (nRefused == 1 ? " directory" : " directories") + " not watched";
    }
    return strStatus;
  }

  // SIGUSR2: the whole live set again, between a snapshot record and a sync.
  void SendSnapshot() { LogSnapshot(m_reconciler.SendSnapshot("signal")); }

  // One line of the watch's state, on SIGUSR1 and, with --stats, at its end.
  void LogStateLine() {
    WatchCounts counts = m_reconciler.Counts();
    counts.nNotifyDropped = m_notify.Dropped();
    LogState(m_reconciler.Sizes(), counts);
  }

  // The counts as the loop last saw them, for a state line asked for while a record waits for
  // room in the output's queue: that may be on a walk's thread, and with the match set's lock
  // held by the thread that waits.
  void KeepCounts() {
    const WatchCounts counts = m_reconciler.Counts();
    CMutexLock lock(m_keptMutex);
    m_kept = counts;
  }
  void LogStateWhileWriting() {
    WatchCounts counts;
    {
      CMutexLock lock(m_keptMutex);
      counts = m_kept;
    }
    counts.nNotifyDropped = m_notify.Dropped();
    LogState({m_reconciler.LiveNow(), m_watches.Size(), m_watches.Source().Name()}, counts);
  }

  void WatchDocument() {
    m_document.Watch({m_options.strRules}, [this](const std::string& strFolder, const Status& why) {
      m_watches.Failed(strFolder.empty() ? m_strLabel : strFolder, why, true);
    });
  }

  IWatchEnv& m_env;
  const Options& m_options;
  const std::string m_strLabel;
  const FirstLoad m_first;
  CScanner& m_scanner;
  COutput& m_output;
  CSignals m_signals;
  CRoots m_roots;
  CDirectoryWatches m_watches{[](const std::string& strMessage) { Complain(strMessage); }};
  CServiceNotifier m_notify;
  CStatusLine m_status{m_notify};
  CReconciler m_reconciler;
  CMountTable m_mounts;
  CLoader m_loader;
  CWayWatch m_document;
  CMutex m_keptMutex;
  WatchCounts m_kept VULFIX_GUARDED_BY(m_keptMutex);  // KeepCounts()
  bool m_bWatchDocumentAgain = false;  // the way to the document is to be watched afresh
  Clock::time_point m_reloadAt = Clock::time_point::max();
  bool m_bLoadAgain = false;
  std::string m_strRulesLoadedAt;
  std::string m_strRulesDigest;  // the SHA-256 of the document in force
  std::size_t m_nRulesInForce = 0;
  double m_dLoadMilliseconds = 0;  // how long the last load took, for its line
  Clock::time_point m_walkStart;   // when its walk began
  std::string m_strRejected;       // when a document was last refused since the last load, and why
  CReloadAnswers m_answers;        // to the command that asked for a reload
  Clock::time_point m_nextSyncAt = Clock::time_point::max();  // --sync-interval's next
  bool m_bError = false;
};

}  // namespace

ExitCode RunWatch(const Options& options, const std::string& strRulesLabel, const FirstLoad& first,
                  const RulesReader& read, IVulFixInterface& worker, CScanner& scanner,
                  CPrinter& printer, COutput& output, IWatchEnv& env) {
  FirstLoad load = first;
  for (;;) {
    CWatcher watcher(options, strRulesLabel, load, read, worker, scanner, printer, output, env);
    const ExitCode eExit = watcher.Run();
    if (!watcher.StartsAgain()) {
      return eExit;
    }
    load = watcher.InForce();
  }
}

}  // namespace vulfix_scan
