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
#include "watch/EventAnswerer.h"
#include "watch/EventLoop.h"
#include "watch/FeedIdentity.h"
#include "watch/LiveSet.h"
#include "watch/Reload.h"
#include "watch/Roots.h"
#include "watch/ServiceNotify.h"
#include "watch/Signals.h"
#include "watch/StateFiles.h"
#include "watch/Unreadable.h"
#include "watch/WatchLog.h"
#include "watch/sources/MountTable.h"

namespace vulfix_scan {

namespace {

using Clock = IWatchEnv::Clock;

// The most buffers of events read in one turn of the loop (its budget for the event source),
// before the settled paths are answered and a load is looked at.
constexpr int kReadsPerRound = 64;
// The most bytes of records waiting for a reader that is slow to read them: past them whoever
// wrote waits, the loop among them, and so reads no events (a queue of the kernel's that
// overflows is made good by a walk).
constexpr std::size_t kMaxQueuedOutput = 1u << 20;
// How long the records still queued at the end are given to reach a reader.
constexpr auto kDrainLimit = std::chrono::milliseconds(50);

// Starts the watch's parts, runs its loop and stops them: the roots and the event source, the
// live set, the event answerer, the reload, the mount table, the service manager's protocol. It
// registers with the loop what each answers, and answers itself the signals, the output's reader
// gone, the status line, readiness and the state line.
//
// Made, run and ended on one thread, which holds the loop's role (g_loopThread) meanwhile.
class CWatcher final {
 public:
  CWatcher(const Options& options, const std::string& strLabel, const FirstLoad& first,
           const RulesReader& read, IVulFixInterface& worker, CScanner& scanner, CPrinter& printer,
           COutput& output, IWatchEnv& env)
      : m_role(g_loopThread),
        m_env(env),
        m_options(options),
        m_first(first),
        m_scanner(scanner),
        m_output(output),
        m_live(options, scanner, printer),
        m_answerer(options, env, scanner, m_roots, m_watches, m_signals, m_notify, m_live,
                   m_unreadable),
        m_reload(options, strLabel, read, worker, scanner, printer, env, m_roots, m_watches,
                 m_signals, m_notify, m_live, m_answerer, m_unreadable) {}

  // Whether Run() ended for the watch to start again, a root leading elsewhere now.
  bool StartsAgain() const {
    g_loopThread.AssertHeld();
    return m_answerer.StartsAgain();
  }
  // The rules in force, for the watch that starts again, and whether the plug-in may hold others.
  FirstLoad InForce() const {
    g_loopThread.AssertHeld();
    FirstLoad load;
    load.nRules = m_reload.Rules().nRules;
    load.strDigest = m_reload.Rules().strDigest;
    load.bAgain = true;
    load.bUnsure = m_reload.Loading();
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
    g_loopThread.AssertHeld();  // m_role's
    SetLogStyle(m_options.eFormat == OutputFormat::kJson, StandardErrorIsJournal());
    // A state directory that others may change (or one above it) is a configuration to mend
    // before anything is watched, not a fault to start again on. One that is missing or cannot
    // be read is said later: the generation is then the clock's.
    if (const std::string strState = StateDirectory(m_options.strStateDirectory);
        !strState.empty()) {
      CStateDirectory state;
      bool bRefused = false;
      if (const Status opened = state.Open(strState, bRefused); !opened.Ok() && bRefused) {
        Complain("cannot use the state directory: " + opened.Why());
        return kExitNotConfigured;
      }
    }
    if (const Status opened = m_roots.Open(m_options); !opened.Ok()) {
      Complain(opened.Why());
      return kExitError;
    }
    // Blocked before any thread starts, so that every thread leaves them to the signalfd.
    const Status signals = m_signals.Open();
    if (!signals.Ok() || !m_reload.Opened().Ok()) {
      Complain(std::string("cannot watch: ") +
               ErrorText(signals.Ok() ? m_reload.Opened().Errno() : signals.Errno()));
      return kExitError;
    }
    // What keeps the watch true however many descriptors are left once the source and the
    // walks have taken theirs: the mount table and the ways to the document and to the roots,
    // each opened first.
    LogMountTable(m_mounts.Open());
    m_reload.WatchDocument();
    m_answerer.WatchRootWays();
    // Started with the signals blocked, as every thread. A record waiting for room gives up once
    // the watch is asked to end. SIGUSR1 is answered meanwhile too: a watch held up by its reader
    // still tells its state. Asked by whichever thread waits, with no lock held.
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
    m_reload.Begin(m_first);
    m_live.SetRoots(m_roots.Looks(), m_scanner.WalkSettings().bFollow);
    FeedStart start;
    start.nRules = m_reload.Rules().nRules;
    start.strDocumentDigest = m_reload.Rules().strDigest;
    start.vecRoots = m_roots.Paths();
    start.bSnapshot = !m_options.bNoInitialScan;
    start.bWriters = m_watches.Source().NamesWriters();
    if (m_options.bHash && m_options.eFormat == OutputFormat::kJson) {
      start.pszHash = "sha256";
    }
    Status uncounted;
    Status baseline;
    if (const Status started = m_live.Start(start, uncounted, baseline); !started.Ok()) {
      Complain("cannot keep the generation: " + started.Why());
      return kExitError;
    }
    if (!uncounted.Ok()) {
      Log(LogLevel::kWarning, "generation", "cannot count the generation: " + uncounted.Why());
    }
    if (!baseline.Ok()) {
      Log(LogLevel::kWarning, "baseline",
          "the baseline cannot be trusted: " + baseline.Why() +
              "; starting afresh, every live match sent");
    }
    const Clock::time_point walkStart = m_env.Now();
    if (m_options.nSyncIntervalSeconds > 0) {  // counted from the start
      m_nextSyncAt = walkStart + std::chrono::seconds(m_options.nSyncIntervalSeconds);
    }
    m_answerer.FirstWalk();
    m_scanner.EndProgress();
    LogLimitReached(m_watches.RefusedByLimit(), m_watches.Size(), m_watches.Source().Limit());
    m_roots.Counted();
    if (!m_signals.StopSeen() && !StartsAgain()) {
      m_reload.SayFirstLoad(walkStart);
      Ready();
      Loop();
    }
    m_reload.End();  // a walk after a load still under way ends, withdrawing nothing
    m_live.Stop(StopReason());
    SayBaselineFailure();
    // A SIGUSR1 that a walk read as the watch was ending is answered still.
    if (m_signals.TakeStateAsked()) {
      LogStateLine();
    }
    if (StartsAgain() && !m_signals.StopSeen() && FatalError() == 0) {
      // Started again in this process, on what the roots lead to now: a new start record and
      // snapshot, the output and its reader kept, and no restart of the unit spent on it.
      m_reload.GiveUp();
      m_notify.Send("STATUS=a root leads elsewhere: starting again");
      return kExitError;
    }
    m_notify.Send("STOPPING=1");
    m_reload.GiveUp();  // a read that waits on a FIFO or a stalled stream ends now
    // What the reader has not taken yet it gets now, unless it has stopped reading.
    m_output.Drain(kDrainLimit);
    // A write that failed is said once at the end, with the records it left unwritten.
    if (m_output.Dropped() > 0 && !m_output.Failed()) {
      LogUnread(m_output.DroppedRecords(), m_output.Dropped(), m_output.Sink().WhyUnwritten());
    }
    LogStarved(m_unreadable.Starved(), m_unreadable.StarvedErrno());
    if (m_options.bStats) {
      LogStateLine();
    }
    // A watch refused or that failed, a root gone, a mount or a root unreadable, what could not
    // be read for want of descriptors or memory.
    if (m_bError || m_watches.HadError() || m_answerer.HadError() || m_reload.HadError() ||
        m_unreadable.Starved() != 0 || m_scanner.HadError()) {
      return kExitError;
    }
    return m_live.Size() > 0 ? kExitMatch : kExitNoMatch;
  }

 private:
  // Takes the event source --watch-with asks for from the environment, and says which in the
  // line that starts the watch. Returns false when none can be had.
  bool ChooseSource() VULFIX_REQUIRES(g_loopThread) {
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

  // Why the watch ends, for the feed's last record: a signal, no root left, a root that leads
  // elsewhere (it starts again), or an error.
  const char* StopReason() const VULFIX_REQUIRES(g_loopThread) {
    return m_signals.StopSeen()       ? "signal"
           : FatalError() != 0        ? "error"
           : m_answerer.StartsAgain() ? "restart"
           : m_roots.NoneLeft()       ? "roots"
                                      : "error";
  }

  // The loop: events, signals and finished loads, until SIGINT or SIGTERM, or no root is left.
  // What each descriptor's handler does belongs to the part it names.
  void Loop() VULFIX_REQUIRES(g_loopThread) {
    using Handled = CEventLoop::Handled;
    CEventLoop loop(m_env);
    // A walk the last round made may have read a signal off the loop's descriptor.
    loop.BeforeWait([this] {
      g_loopThread.AssertHeld();
      if (m_signals.TakeHangUp()) {
        m_reload.Ask();
      }
      if (m_signals.TakeStateAsked()) {
        LogStateLine();
      }
      if (m_signals.TakeSnapshotAsked()) {
        SendSnapshot();
      }
      if (m_env.Now() >= m_nextSyncAt) {
        m_nextSyncAt = m_env.Now() + std::chrono::seconds(m_options.nSyncIntervalSeconds);
        m_live.SyncIfSynced();
      }
      m_live.WriteDueChanges(m_env.Now());
      SayBaselineFailure();
      KeepStatus();
      m_notify.PetIfDue();
      KeepCounts();
      // Asked to end, nothing left to watch, or a write failed.
      return !m_signals.StopSeen() && !m_roots.NoneLeft() && !m_scanner.Stopping();
    });
    // The source's events first in every wake, within its budget: a source that sees a whole file
    // system hears of everything done on it, and the kernel's queue is short.
    loop.Add([this] { return m_watches.Source().Fd(); }, POLLIN, POLLIN, m_answerer.EventHandler(),
             {CEventLoop::Priority::kFirst, kReadsPerRound});
    loop.Add([this] { return m_signals.Fd(); }, POLLIN, POLLIN,
             [this] {
               g_loopThread.AssertHeld();
               return CEventLoop::GoOnIf(m_signals.Read([this](int nSignal) {
                 g_loopThread.AssertHeld();
                 if (nSignal == SIGHUP) {
                   m_reload.Ask();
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
               return Handled::kEnd;
             });
    // A transport that came back (a journal restarted) may have lost what it had taken and not
    // yet kept: the whole live set again, for its readers to rebuild theirs.
    loop.Add([this] { return m_output.BackFd(); }, POLLIN, POLLIN,
             [this] {
               if (m_output.TakeBack()) {
                 LogSnapshot(m_live.Snapshot("journal"), "journal");
               }
               return Handled::kDone;
             });
    loop.Add(
        [this] {
          g_loopThread.AssertHeld();
          return m_reload.DocumentFd();
        },
        POLLIN, POLLIN,
        [this] {
          g_loopThread.AssertHeld();
          m_reload.DocumentChanged();
          return Handled::kDone;
        });
    loop.Add(
        [this] {
          g_loopThread.AssertHeld();
          return m_roots.WaysFd();
        },
        POLLIN, POLLIN,
        [this] {
          g_loopThread.AssertHeld();
          return CEventLoop::GoOnIf(!m_roots.ReadWaysChanged() ||
                                    m_answerer.RootsLeadWhereTheyDid());
        });
    loop.Add(
        [this] {
          g_loopThread.AssertHeld();
          return m_mounts.Fd();
        },
        POLLPRI, POLLPRI | POLLERR,
        [this] {
          g_loopThread.AssertHeld();
          return CEventLoop::GoOnIf(m_answerer.MountsChanged(m_mounts.ReadChanges()));
        });
    loop.Add(
        [this] {
          g_loopThread.AssertHeld();
          return m_reload.LoaderFd();
        },
        POLLIN, POLLIN,
        [this] {
          g_loopThread.AssertHeld();
          if (m_reload.LoadDone()) {
            Ready();
          }
          return Handled::kDone;
        });
    loop.Add(
        [this] {
          g_loopThread.AssertHeld();
          return m_reload.WalkFd();
        },
        POLLIN, POLLIN,
        [this] {
          g_loopThread.AssertHeld();
          if (m_reload.WalkDone()) {
            Ready();
          }
          return Handled::kDone;
        });
    loop.AfterWake([this] {
      g_loopThread.AssertHeld();
      m_answerer.AnswerDue();
      m_reload.StartIfDue();
      // A write failed, or a root leads elsewhere now (a file root made a directory).
      return !m_scanner.Stopping() && !m_answerer.StartsAgain();
    });
    loop.AddTimer([this] {
      g_loopThread.AssertHeld();
      return m_reload.NextDue();
    });
    loop.AddTimer([this] {
      g_loopThread.AssertHeld();
      return m_answerer.NextDue();
    });
    loop.AddTimer([this] { return m_live.NextChangeDue(); });
    loop.AddTimer([this] { return m_notify.NextPet(); });
    loop.AddTimer([this] {
      g_loopThread.AssertHeld();
      return m_nextSyncAt;
    });
    loop.AddTimer([this] {
      g_loopThread.AssertHeld();
      return m_status.Due();
    });
    if (const Status waited = loop.Run(); !waited.Ok()) {
      Complain("cannot wait for events: " + waited.Why());
      m_bError = true;
    }
  }

  // READY=1, with the status as it is now; then a reload's answer, once the manager has the
  // state it tells of.
  void Ready() VULFIX_REQUIRES(g_loopThread) {
    const std::string strStatus = ServiceStatus();
    m_notify.Send("READY=1\nSTATUS=" + strStatus);
    m_status.SentWith(strStatus, m_env.Now());
    m_reload.SendAnswer();
  }

  // STATUS= kept as the watch stands, at most once a second (CStatusLine).
  void KeepStatus() VULFIX_REQUIRES(g_loopThread) {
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
  std::string ServiceStatus() VULFIX_REQUIRES(g_loopThread) {
    std::string strStatus = StatusText(Sizes()) + "; rules sha256 " +
                            m_reload.Rules().strDigest.substr(0, 12) + " loaded at " +
                            m_reload.Rules().strLoadedAt;
    if (!m_reload.Refused().empty()) {
      strStatus += "; document refused at " + m_reload.Refused() + " (the rules stay)";
    }
    if (const std::size_t nRefused = m_watches.RefusedByLimit(); nRefused > 0) {
      strStatus += "; " + std::to_string(nRefused) +
                   (nRefused == 1 ? " directory" : " directories") + " not watched";
    }
    return strStatus;
  }

  WatchSizes Sizes() { return {m_live.Size(), m_watches.Size(), m_watches.Source().Name()}; }

  // Keeping the baseline failed since the last look (said once until it works again).
  void SayBaselineFailure() {
    if (const Status failed = m_live.TakeBaselineFailure(); !failed.Ok()) {
      Log(LogLevel::kWarning, "baseline",
          "cannot keep the baseline: " + failed.Why() + "; the next start sends every live match");
    }
  }

  // SIGUSR2: the whole live set again, between a snapshot record and a sync.
  void SendSnapshot() { LogSnapshot(m_live.Snapshot("signal"), "signal"); }

  // One line of the watch's state, on SIGUSR1 and, with --stats, at its end.
  void LogStateLine() VULFIX_REQUIRES(g_loopThread) {
    WatchCounts counts = m_answerer.Counts();
    counts.nNotifyDropped = m_notify.Dropped();
    LogState(Sizes(), counts);
  }

  // The counts as the loop last saw them, for a state line asked for while a record waits for
  // room in the output's queue: that may be on a walk's thread.
  void KeepCounts() VULFIX_REQUIRES(g_loopThread) {
    const WatchCounts counts = m_answerer.Counts();
    CMutexLock lock(m_keptMutex);
    m_kept = counts;
  }
  // Any thread, with no lock held.
  void LogStateWhileWriting() {
    WatchCounts counts;
    {
      CMutexLock lock(m_keptMutex);
      counts = m_kept;
    }
    counts.nNotifyDropped = m_notify.Dropped();
    LogState({m_live.SizeNow(), m_watches.Size(), m_watches.Source().Name()}, counts);
  }

  const CRoleTaken m_role;  // first made, last gone: the parts below end on the loop's thread
  IWatchEnv& m_env;
  const Options& m_options;
  const FirstLoad m_first;
  CScanner& m_scanner;
  COutput& m_output;
  CSignals m_signals;
  CRoots m_roots;
  CDirectoryWatches m_watches{[](const std::string& strMessage) { Complain(strMessage); }};
  CServiceNotifier m_notify;
  CStatusLine m_status VULFIX_GUARDED_BY(g_loopThread){m_notify};
  CUnreadable m_unreadable;
  CLiveSet m_live;
  CEventAnswerer m_answerer;
  CReload m_reload;
  CMountTable m_mounts VULFIX_GUARDED_BY(g_loopThread);
  CMutex m_keptMutex;
  WatchCounts m_kept VULFIX_GUARDED_BY(m_keptMutex);  // KeepCounts()
  // --sync-interval's next.
  Clock::time_point m_nextSyncAt VULFIX_GUARDED_BY(g_loopThread) = Clock::time_point::max();
  bool m_bError VULFIX_GUARDED_BY(g_loopThread) = false;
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
