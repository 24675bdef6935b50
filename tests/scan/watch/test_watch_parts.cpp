// The watch's parts on their own: the settler, the watch set, the match set, what stands against
// the walk after a load, the mount table, the loader, the status the service manager shows.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <morvilVulFix/IVulFixInterface.h>

#include "JournalReader.h"
#include "PluginTurns.h"
#include "Scanner.h"
#include "report/Output.h"
#include "report/Printer.h"
#include "rules/Digest.h"
#include "watch/DirectoryWatches.h"
#include "watch/EventPlan.h"
#include "watch/Loader.h"
#include "watch/MatchSet.h"
#include "watch/ReconcileWalk.h"
#include "watch/Reload.h"
#include "watch/ReloadAnswer.h"
#include "watch/ServiceNotify.h"
#include "watch/Settler.h"
#include "watch/Unreadable.h"
#include "watch/WatchFeed.h"
#include "watch/WatchSet.h"
#include "watch/sources/FanotifySource.h"
#include "watch/sources/InotifySource.h"
#include "watch/sources/MountTable.h"
#include "watch/sources/Refusal.h"

namespace {

using namespace std::string_literals;

// The settler on a clock of the test's own: the first write of a burst is answered at once, the
// writes in its settle time are not, and a path's other events are due once quiet.
TEST(SettlerTest, AnswersTheFirstWriteAtOnceAndOtherEventsOnceQuiet) {
  using namespace std::chrono_literals;
  using Due = std::vector<std::pair<std::string, std::size_t>>;
  vulfix_scan::CSettler settler(20ms);
  const vulfix_scan::CSettler::TimePoint t0{};
  EXPECT_EQ(settler.NextDue(), vulfix_scan::CSettler::TimePoint::max());

  // A burst of writes: one answer, then a write after the burst is a burst of its own.
  EXPECT_TRUE(settler.Written("w", t0));
  EXPECT_FALSE(settler.Written("w", t0 + 5ms));
  EXPECT_FALSE(settler.Written("w", t0 + 19ms));
  EXPECT_TRUE(settler.Written("other", t0 + 19ms));
  EXPECT_TRUE(settler.Written("w", t0 + 20ms));

  // A burst opened by a walk lasts as long as it was given.
  settler.OpenBurst("walked", t0, 1s);
  EXPECT_FALSE(settler.Written("walked", t0 + 999ms));
  EXPECT_TRUE(settler.Written("walked", t0 + 1s));

  // Another entry renamed into a path is answered whatever burst the path is in, and ends it: a
  // close after writing on the entry renamed in belongs to a burst of its own, as long as the
  // settle time.
  settler.OpenBurst("replaced", t0, 1s);
  EXPECT_TRUE(settler.Written("replaced", t0 + 300ms, true));
  EXPECT_TRUE(settler.Written("replaced", t0 + 310ms, true));
  EXPECT_FALSE(settler.Written("replaced", t0 + 329ms));
  EXPECT_TRUE(settler.Written("replaced", t0 + 330ms));

  // Other events: due once quiet for the settle time, each event moving its path's time on.
  settler.Changed("a", 1, t0);
  settler.Changed("b", 2, t0 + 10ms);
  settler.Changed("a", 1, t0 + 15ms);
  EXPECT_EQ(settler.NextDue(), t0 + 20ms);  // may be early, never late
  Due due;
  settler.TakeDue(t0 + 29ms, due);
  EXPECT_TRUE(due.empty());
  settler.TakeDue(t0 + 30ms, due);
  EXPECT_EQ(due, (Due{{"b", 2}}));
  EXPECT_EQ(settler.NextDue(), t0 + 35ms);
  settler.TakeDue(t0 + 40ms, due);
  EXPECT_EQ(due, (Due{{"b", 2}, {"a", 1}}));
  EXPECT_EQ(settler.Waiting(), 0u);
  EXPECT_EQ(settler.NextDue(), vulfix_scan::CSettler::TimePoint::max());

  // Clear() forgets what waits and every burst.
  settler.Changed("c", 0, t0 + 50ms);
  EXPECT_FALSE(settler.Written("d", t0 + 50ms) && settler.Written("d", t0 + 51ms));
  settler.Clear();
  EXPECT_TRUE(settler.Written("d", t0 + 52ms));
  due.clear();
  settler.TakeDue(t0 + 1h, due);
  EXPECT_TRUE(due.empty());
}

// The bursts of paths long written are forgotten: the settler holds what was written lately.
TEST(SettlerTest, ForgetsBurstsThatAreOver) {
  using namespace std::chrono_literals;
  vulfix_scan::CSettler settler(20ms);
  vulfix_scan::CSettler::TimePoint now{};
  std::vector<std::pair<std::string, std::size_t>> due;
  for (int i = 0; i < 100000; ++i) {
    now += 1ms;
    ASSERT_TRUE(settler.Written("f" + std::to_string(i), now));
    settler.TakeDue(now, due);
  }
  // Still within its burst: the one just written.
  EXPECT_FALSE(settler.Written("f99999", now + 1ms));
  EXPECT_TRUE(settler.Written("f0", now));
}

// A directory dropped takes everything below it, never a sibling whose name begins with its
// name ('.' sorts before '/'), and a watch seen again under another name is found by that name.
TEST(WatchSetTest, DropsASubtreeAndNothingBeside) {
  vulfix_scan::CWatchSet watches;
  int nWatch = 0;
  for (const char* pszPath : {"r", "r/a", "r/a.b", "r/a/s", "r/a/s/t", "r/a-", "r/ab"}) {
    ++nWatch;
    watches.Add(nWatch, {pszPath, 0, nWatch == 1});
  }
  std::vector<int> vecDropped = watches.RemoveTree("r/a");
  std::sort(vecDropped.begin(), vecDropped.end());
  EXPECT_EQ(vecDropped, (std::vector<int>{2, 4, 5}));
  for (const char* pszLeft : {"r", "r/a.b", "r/a-", "r/ab"}) {
    EXPECT_NE(watches.WatchAt(pszLeft), -1) << pszLeft;
  }
  EXPECT_EQ(watches.Size(), 4u);

  // The same directory (watch 3) moved: its new name counts, its old name is free.
  watches.Add(3, {"r/c", 0, false});
  EXPECT_EQ(watches.WatchAt("r/a.b"), -1);
  EXPECT_EQ(watches.WatchAt("r/c"), 3);
  ASSERT_EQ(watches.Find(3).size(), 1u);
  EXPECT_EQ(watches.Find(3)[0].strPath, "r/c");
  // A root stays one when it is walked again under its name.
  watches.Add(1, {"r", 0, false});
  ASSERT_EQ(watches.Find(1).size(), 1u);
  EXPECT_TRUE(watches.Find(1)[0].bRoot);
  watches.Forget(3);
  EXPECT_TRUE(watches.Find(3).empty());
  EXPECT_EQ(watches.WatchAt("r/c"), -1);

  // Another directory at a watched path (watch 7's): found there, while 7 keeps its name until
  // it is forgotten or seen again, and is not dropped with the path.
  watches.Add(8, {"r/ab", 0, false});
  EXPECT_EQ(watches.WatchAt("r/ab"), 8);
  ASSERT_EQ(watches.Find(7).size(), 1u);
  EXPECT_EQ(watches.Find(7)[0].strPath, "r/ab");
  EXPECT_EQ(watches.RemoveTree("r/ab"), (std::vector<int>{8}));
  ASSERT_EQ(watches.Find(7).size(), 1u);
  watches.Add(7, {"r/b", 0, false});
  EXPECT_EQ(watches.WatchAt("r/b"), 7);
  watches.Forget(7);
  EXPECT_TRUE(watches.Find(7).empty());
  EXPECT_EQ(watches.Size(), 2u);
}

// One directory reached under two names (two roots that are one directory, a bind mount) keeps
// both: each finds it, and it is dropped once neither is left.
TEST(WatchSetTest, ADirectoryKeepsEveryNameItIsReachedBy) {
  vulfix_scan::CWatchSet watches;
  watches.Add(1, {"r", 0, true});
  watches.Add(1, {"l", 1, true}, true);
  watches.Add(2, {"r/d", 0, false});
  watches.Add(2, {"r/bind", 0, false}, true);
  watches.Add(2, {"l/d", 1, false}, true);
  const std::vector<vulfix_scan::CWatchSet::Directory> vecNames = watches.Find(2);
  ASSERT_EQ(vecNames.size(), 3u);
  EXPECT_EQ(vecNames[0].strPath, "r/d");
  EXPECT_EQ(vecNames[2].strPath, "l/d");
  EXPECT_EQ(vecNames[2].nRoot, 1u);
  for (const char* pszName : {"r/d", "r/bind", "l/d"}) {
    EXPECT_EQ(watches.WatchAt(pszName), 2) << pszName;
  }
  EXPECT_EQ(watches.RemoveTree("r/d"), std::vector<int>{});
  EXPECT_EQ(watches.Find(2).size(), 2u);
  // Walked again under one name without the others (they lead elsewhere now): that one is kept.
  watches.Add(2, {"r/bind", 0, false});
  ASSERT_EQ(watches.Find(2).size(), 1u);
  EXPECT_EQ(watches.WatchAt("l/d"), -1);
  EXPECT_EQ(watches.RemoveTree("l"), std::vector<int>{});
  EXPECT_EQ(watches.Find(1).size(), 1u);
  std::vector<int> vecDropped = watches.RemoveTree("r");
  std::sort(vecDropped.begin(), vecDropped.end());
  EXPECT_EQ(vecDropped, (std::vector<int>{1, 2}));
  EXPECT_EQ(watches.Size(), 0u);
}

// A watch refused is said through the function the watches were given, never on standard error
// by them: the kernel's reason after the path, and the limit of watches once, however many it
// refuses.
TEST(DirectoryWatchesTest, ARefusalIsSaidThroughTheWatchesSay) {
  std::vector<std::string> vecSaid;
  vulfix_scan::CDirectoryWatches watches(
      [&vecSaid](const std::string& strMessage) { vecSaid.push_back(strMessage); });
  vulfix_scan::SourceStart start = vulfix_scan::MakeInotifySource(false, false);
  ASSERT_NE(start.pSource, nullptr) << start.status.Why();
  watches.SetSource(std::move(start.pSource));
  const std::string strGone = "/nonexistent/vulfix-watches-test";
  watches.Add(strGone, -1, 0, false);  // neither the descriptor nor the path is there
  ASSERT_EQ(vecSaid.size(), 1u);
  EXPECT_EQ(vecSaid[0], strGone + ": cannot watch: No such file or directory");
  EXPECT_TRUE(watches.HadError());
  for (const char* pszPath : {"a", "b"}) {
    watches.Failed(pszPath, vulfix_scan::Status::FromErrno(ENOSPC));
  }
  ASSERT_EQ(vecSaid.size(), 2u);
  EXPECT_EQ(vecSaid[1],
            "a: cannot watch: the limit of inotify watches is reached; raise "
            "fs.inotify.max_user_watches (sysctl) and start again; watching the rest");
  EXPECT_EQ(watches.RefusedByLimit(), 2u);
  EXPECT_EQ(watches.Size(), 0u);
}

// fanotify's refusal for the limit names fanotify's marks, whether it marks the whole file system
// of a root or, where a root is a bind mount of a part of its file system, each directory (as
// inotify does, though against its own limit). In a mount namespace of a child's own; skipped
// where fanotify cannot mark, or the child may not mount, unless VULFIX_TEST_REQUIRE_MOUNT is set.
TEST(DirectoryWatchesTest, FanotifysRefusalForTheLimitNamesItsOwnMarks) {
  char szDir[] = "/tmp/vulfix-marks-limit.XXXXXX";
  ASSERT_NE(mkdtemp(szDir), nullptr);
  const std::string strDir = szDir;
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    close(results[0]);
    std::string strReport;
    const std::string strWhole = strDir + "/whole";
    const std::string strView = strDir + "/view";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mkdir(strWhole.c_str(), 0755) != 0 || mkdir(strView.c_str(), 0755) != 0 ||
        mount("none", strWhole.c_str(), "tmpfs", 0, "size=64k") != 0 ||
        mkdir((strWhole + "/volume").c_str(), 0755) != 0 ||
        mount((strWhole + "/volume").c_str(), strView.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      strReport = std::string("skip mount: ") + std::strerror(errno) + "\n";
    } else {
      for (const std::string& strRoot : {strWhole, strView}) {
        vulfix_scan::SourceStart start =
            vulfix_scan::MakeFanotifySource({strRoot}, false, false, false, false);
        if (start.pSource == nullptr) {
          strReport += "skip fanotify: " + start.status.Why() + "\n";
          break;
        }
        strReport += start.pSource->WatchesTrees() ? "trees " : "each ";
        vulfix_scan::CDirectoryWatches watches(
            [&strReport](const std::string& strMessage) { strReport += strMessage + "\n"; });
        watches.SetSource(std::move(start.pSource));
        watches.Failed("a", vulfix_scan::Status::FromErrno(ENOSPC));
        watches.Failed("b", vulfix_scan::Status::FromErrno(ENOSPC));
      }
    }
    umount2(strView.c_str(), MNT_DETACH);
    umount2(strWhole.c_str(), MNT_DETACH);
    const ssize_t nWritten = write(results[1], strReport.data(), strReport.size());
    _exit(nWritten == static_cast<ssize_t>(strReport.size()) ? 0 : 1);
  }
  close(results[1]);
  std::string strReport;
  char buffer[4096];
  for (ssize_t n; (n = read(results[0], buffer, sizeof buffer)) > 0;) {
    strReport.append(buffer, static_cast<std::size_t>(n));
  }
  close(results[0]);
  int nStatus = 0;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  rmdir((strDir + "/view").c_str());
  rmdir((strDir + "/whole").c_str());
  rmdir(strDir.c_str());
  ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << strReport;
  if (strReport.find("skip") != std::string::npos) {
    const char* pszRequired = std::getenv("VULFIX_TEST_REQUIRE_MOUNT");
    if (pszRequired != nullptr && *pszRequired != '\0' &&
        strReport.find("skip mount") != std::string::npos) {
      FAIL() << strReport;
    }
    GTEST_SKIP() << strReport;
  }
  const std::string strSaid =
      "a: cannot watch: the limit of fanotify marks is reached; raise "
      "fs.fanotify.max_user_marks (sysctl) and start again; watching the rest\n";
  EXPECT_EQ(strReport, "trees " + strSaid + "each " + strSaid);
}

TEST(MatchSetTest, TellsWhatEachMatchChangesAndWithdrawsWhatEnded) {
  using Change = vulfix_scan::CMatchSet::Change;
  vulfix_scan::CMatchSet matches;
  EXPECT_EQ(matches.Matched("r/a/x", "A", 1), Change::kNew);
  EXPECT_EQ(matches.Matched("r/a/x", "A", 2), Change::kSame);
  EXPECT_EQ(matches.Matched("r/a/x", "B", 3), Change::kChanged);
  for (const char* pszPath : {"r/a", "r/a.b/x", "r/a/y/z", "r/b"}) {
    EXPECT_EQ(matches.Matched(pszPath, "R", 3), Change::kNew);
  }
  EXPECT_FALSE(matches.StaleSince("r/a/x", 3));
  EXPECT_TRUE(matches.StaleSince("r/a/x", 4));
  EXPECT_FALSE(matches.StaleSince("r/absent", 4));

  std::vector<std::string> vecGone;
  const auto gone = [&vecGone](const std::string& strPath) { vecGone.push_back(strPath); };
  EXPECT_EQ(matches.WithdrawBelow("r/a", gone), 2u);  // a followed link's: itself stays
  EXPECT_EQ(vecGone, (std::vector<std::string>{"r/a/x", "r/a/y/z"}));
  EXPECT_EQ(matches.Matched("r/a/x", "B", 3), Change::kNew);
  vecGone.clear();
  EXPECT_EQ(matches.WithdrawTree("r/a", gone), 2u);
  EXPECT_EQ(vecGone, (std::vector<std::string>{"r/a", "r/a/x"}));
  EXPECT_EQ(matches.Size(), 2u);

  vecGone.clear();
  EXPECT_EQ(matches.Matched("r/b", "R", 5), Change::kSame);
  const auto keepAB = [](const std::string& strPath) { return strPath == "r/a.b/x"; };
  EXPECT_EQ(matches.WithdrawStale(5, keepAB, gone), 0u);  // stale, but kept
  EXPECT_EQ(matches.WithdrawStale(5, gone), 1u);
  EXPECT_EQ(vecGone, (std::vector<std::string>{"r/a.b/x"}));
  EXPECT_TRUE(matches.Withdraw("r/b"));
  EXPECT_FALSE(matches.Withdraw("r/b"));
  EXPECT_EQ(matches.Size(), 0u);
}

// What the loop looked at while the walk after a load ran: that one path, or a tree with all below
// it, and nothing beside (a sibling whose name only begins with it, the directory above).
TEST(NewerAnswersTest, ThePathOrATreeAboveItCoversAPathAndNothingBeside) {
  vulfix_scan::CNewerAnswers newer;
  newer.Path("/r/file");
  newer.Tree("/r/moved");
  const struct {
    const char* pszPath;
    bool bCovered;
  } kCases[] = {
      {"/r/file", true},
      {"/r/file/below", false},
      {"/r/files", false},
      {"/r/moved", true},
      {"/r/moved/a/b", true},
      {"/r/moved-not/a", false},
      {"/r", false},
      {"/", false},
      {"relative/moved", false},
      {"/r/x/../moved/a", false},  // as the walk spells paths, never with ".."
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(newer.Covers(c.pszPath), c.bCovered) << c.pszPath;
  }
  newer.Tree("/");
  EXPECT_TRUE(newer.Covers("/anything/at/all"));
  EXPECT_TRUE(newer.Covers("/"));
  newer.Clear();
  EXPECT_FALSE(newer.Covers("/r/file"));
  EXPECT_FALSE(newer.Covers("/r/moved/a"));
}

// The mount table as mountinfo gives it, escapes undone, and what changed between two reads:
// mounts made, unmade, moved, and one replaced by another at the same point.
TEST(MountTableTest, ReadsTheTableAndTellsWhatChanged) {
  const std::vector<vulfix_scan::MountEntry> before = vulfix_scan::ParseMountInfo(
      "21 1 0:20 / / rw - ext4 /dev/sda rw\n"
      "30 21 0:30 / /srv/a\\040b rw shared:1 - tmpfs none rw\n"
      "31 21 0:31 / /srv/gone rw - tmpfs none rw\n"
      "32 21 0:32 / /srv/moved rw - tmpfs none rw\n"
      "33 21 0:33 / /srv/replaced rw - tmpfs none rw\n"
      "not a line of the table\n"
      "34 21 0:34 /");
  ASSERT_EQ(before.size(), 5u);
  EXPECT_EQ(before[1].nId, 30u);
  EXPECT_EQ(before[1].strPoint, "/srv/a b");
  const std::vector<vulfix_scan::MountEntry> after = vulfix_scan::ParseMountInfo(
      "21 1 0:20 / / rw - ext4 /dev/sda rw\n"
      "30 21 0:30 / /srv/a\\040b rw shared:1 - tmpfs none rw\n"
      "32 21 0:32 / /srv/elsewhere rw - tmpfs none rw\n"
      "35 21 0:35 / /srv/replaced rw - tmpfs none rw\n"
      "36 21 0:36 / /srv/new rw - tmpfs none rw\n");
  EXPECT_EQ(vulfix_scan::ChangedMountPoints(before, after),
            (std::vector<std::string>{"/srv/elsewhere", "/srv/moved", "/srv/replaced", "/srv/new",
                                      "/srv/gone"}));
  EXPECT_TRUE(vulfix_scan::ChangedMountPoints(after, after).empty());
  // The part of its file system a mount shows: all of it, or (a bind mount) a folder of it.
  EXPECT_EQ(before[0].strRoot, "/");
  const std::vector<vulfix_scan::MountEntry> bound =
      vulfix_scan::ParseMountInfo("40 21 0:20 /srv/vol\\040a /data rw - ext4 /dev/sda rw\n");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].strRoot, "/srv/vol a");
}

// What each event asks of the watch, case by case: a root gone, an entry the walk leaves out,
// directories removed, made and moved in, files written, made and removed, links followed with
// -L, and what -t e adds.
// Whether the walk of a root leaves an event's entry out: by the depth limit, counted from the
// root whatever directory the event came from and however many names it carries, or by an
// exclusion of the entry or of a directory on its way.
TEST(EventPlanTest, AnEntryOutsideTheWalkIsKnownByItsPathFromTheRoot) {
  vulfix_scan::CExcludes excludes;
  excludes.Add("*.cache");
  excludes.Add("/skip");
  excludes.Add("gen/");
  const struct {
    const char* pszRoot;
    const char* pszDirectory;
    const char* pszName;
    bool bDirectory;
    long long nMaxDepth;
    bool bOutside;
  } kCases[] = {
      {"/r", "/r", "a", false, 1, false},
      {"/r", "/r/d", "a", false, 1, true},    // two below the root
      {"/r/", "/r/d", "a", false, 2, false},  // a root written with its '/'
      {"/r", "/r", "d/e/a", false, 2, true},  // a tree source's name
      {"/r", "/r", "d/a", false, 2, false},
      {"/r", "/r/d", "x.cache", false, -1, true},
      {"/r", "/r", "skip/a", false, -1, true},  // an excluded directory on the way
      {"/r", "/r/d", "skip", true, -1, false},  // '/skip' is the root's own only
      {"/r", "/r/d", "gen", true, -1, true},
      {"/r", "/r/d", "gen", false, -1, false},    // 'gen/' excludes directories only
      {"/r", "/r/gen/d", "a", false, -1, false},  // inside it: its walk never got there
  };
  for (const auto& test : kCases) {
    vulfix_scan::WalkOptions walk;
    walk.nMaxDepth = test.nMaxDepth;
    walk.pExcludes = &excludes;
    EXPECT_EQ(vulfix_scan::OutsideWalk(test.pszRoot, test.pszDirectory, test.pszName,
                                       test.bDirectory, walk),
              test.bOutside)
        << test.pszDirectory << " " << test.pszName << " -d " << test.nMaxDepth;
  }
}

TEST(EventPlanTest, EachEventAsksWhatItsCaseNeeds) {
  using vulfix_scan::EventPlan;
  using vulfix_scan::PlanEvent;
  using Kind = vulfix_scan::FileEvent::Kind;
  using Then = EventPlan::Then;
  using Withdraw = EventPlan::Withdraw;
  const struct {
    const char* pszCase;
    vulfix_scan::EventFacts facts;  // kind, directory, root, outside the walk, -L, -t e
    bool bRootGone;
    bool bSettleParent;
    Withdraw eWithdraw;
    Then eThen;
  } kCases[] = {
      {"a root removed",
       {Kind::kGone, true, true, false, false, false},
       true,
       false,
       Withdraw::kNothing,
       Then::kNothing},
      {"a directory below a root removed: its parent tells",
       {Kind::kGone, true, false, false, false, false},
       false,
       false,
       Withdraw::kNothing,
       Then::kNothing},
      {"an entry the walk leaves out",
       {Kind::kWritten, false, false, true, false, true},
       false,
       false,
       Withdraw::kNothing,
       Then::kNothing},
      {"a directory removed",
       {Kind::kRemoved, true, false, false, false, false},
       false,
       false,
       Withdraw::kTree,
       Then::kNothing},
      {"a directory moved away",
       {Kind::kMovedFrom, true, false, false, false, false},
       false,
       false,
       Withdraw::kTree,
       Then::kNothing},
      {"a directory made",
       {Kind::kMade, true, false, false, false, false},
       false,
       false,
       Withdraw::kNothing,
       Then::kWalkUnlessWatched},
      {"a directory moved in",
       {Kind::kMovedTo, true, false, false, false, false},
       false,
       false,
       Withdraw::kNothing,
       Then::kWalk},
      {"a directory's mode changed",
       {Kind::kChanged, true, false, false, false, false},
       false,
       false,
       Withdraw::kNothing,
       Then::kSettle},
      {"a file written",
       {Kind::kWritten, false, false, false, false, false},
       false,
       false,
       Withdraw::kNothing,
       Then::kAnswer},
      {"a file renamed into place",
       {Kind::kMovedTo, false, false, false, false, false},
       false,
       false,
       Withdraw::kNothing,
       Then::kAnswer},
      {"a file made",
       {Kind::kMade, false, false, false, false, false},
       false,
       false,
       Withdraw::kNothing,
       Then::kSettle},
      {"a file removed",
       {Kind::kRemoved, false, false, false, false, false},
       false,
       false,
       Withdraw::kNothing,
       Then::kSettle},
      {"-L: an entry made may be a link",
       {Kind::kMade, false, false, false, true, false},
       false,
       false,
       Withdraw::kBelow,
       Then::kWalkIfLinkElseSettle},
      {"-L: an entry moved in may be a link",
       {Kind::kMovedTo, false, false, false, true, false},
       false,
       false,
       Withdraw::kBelow,
       Then::kWalkIfLinkElseAnswer},
      {"-L: an entry removed takes what was found through it",
       {Kind::kRemoved, false, false, false, true, false},
       false,
       false,
       Withdraw::kBelow,
       Then::kSettle},
      {"-L: a file written is no link changed",
       {Kind::kWritten, false, false, false, true, false},
       false,
       false,
       Withdraw::kNothing,
       Then::kAnswer},
      {"-t e: an entry made may be its directory's first",
       {Kind::kMade, false, false, false, false, true},
       false,
       true,
       Withdraw::kNothing,
       Then::kSettle},
      {"-t e: a directory removed may be its parent's last",
       {Kind::kRemoved, true, false, false, false, true},
       false,
       true,
       Withdraw::kTree,
       Then::kNothing},
      {"-t e: a write changes no directory",
       {Kind::kWritten, false, false, false, false, true},
       false,
       false,
       Withdraw::kNothing,
       Then::kAnswer},
      {"-t e: a truncation",
       {Kind::kChanged, false, false, false, false, true},
       false,
       false,
       Withdraw::kNothing,
       Then::kSettle},
  };
  for (const auto& test : kCases) {
    const EventPlan plan = PlanEvent(test.facts);
    EXPECT_EQ(plan.bRootGone, test.bRootGone) << test.pszCase;
    EXPECT_EQ(plan.bSettleParent, test.bSettleParent) << test.pszCase;
    EXPECT_EQ(plan.eWithdraw, test.eWithdraw) << test.pszCase;
    EXPECT_EQ(plan.eThen, test.eThen) << test.pszCase;
  }
}

// A worker that takes a document, refuses it, or runs out of memory, as told.
class CScriptedWorker final : public IVulFixInterface {
 public:
  enum class Answer { kTake, kRefuse, kRunOut };
  explicit CScriptedWorker(Answer eAnswer) : m_eAnswer(eAnswer) {}
  int scanIISFtp(bool&) override { return 1; }
  int scanIISWebDAV(bool&) override { return 1; }
  int setIISFtp(bool) override { return 1; }
  int setIISWebDAV(bool) override { return 1; }
  int LoadScanRule(const std::string&) override {
    if (m_eAnswer == Answer::kRunOut) {
      throw std::bad_alloc();
    }
    return m_eAnswer == Answer::kTake ? 1 : 0;
  }
  int IsRuleMatch(const std::string&, std::string&) override { return 0; }
  void FreeScanRule() override {}

 private:
  Answer m_eAnswer;
};

// A load's result says whether the plug-in took the document, and if not why the rules in force
// stay: the read failed (in its reader's words), the text was refused, or memory ran out.
TEST(LoaderTest, AResultSaysWhyTheRulesInForceStay) {
  using Answer = CScriptedWorker::Answer;
  const struct {
    const char* pszCase;
    bool bReadFails;
    Answer eAnswer;
    bool bOk;
    bool bUnread;
    const char* pszWhy;  // found in the status's words
  } cases[] = {
      {"taken", false, Answer::kTake, true, false, ""},
      {"not read", true, Answer::kTake, false, true, "gone"},
      {"refused", false, Answer::kRefuse, false, false, "line 1, column 25: Missing a colon"},
      {"out of memory", false, Answer::kRunOut, false, false, "Cannot allocate memory"},
  };
  vulfix_scan::Options options;
  vulfix_scan::COutput output(open("/dev/null", O_WRONLY | O_CLOEXEC), false);
  vulfix_scan::CPrinter printer(options, output, nullptr);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.pszCase);
    CScriptedWorker worker(test.eAnswer);
    vulfix_scan::CScanner scanner(
        options, worker, printer, nullptr,
        [](const std::string& strMessage) { vulfix_scan::Complain(strMessage); });
    const bool bReadFails = test.bReadFails;
    const vulfix_scan::RulesReader read = [bReadFails](std::string& strText, std::string& strDigest,
                                                       const std::atomic<bool>&) {
      strText = R"({"a.conf":"A", "b.conf" "B"})";  // refused by a plug-in that parses it
      strDigest = vulfix_scan::Sha256Hex(strText);
      return bReadFails ? vulfix_scan::Status::Failure("gone") : vulfix_scan::Status();
    };
    vulfix_scan::CLoader loader(read, worker, scanner, printer);
    ASSERT_GE(loader.Fd(), 0);
    loader.Start();
    pollfd done{loader.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&done, 1, 30000), 1);
    const std::unique_ptr<vulfix_scan::CLoader::Result> pResult = loader.Finish();
    ASSERT_NE(pResult, nullptr);
    EXPECT_EQ(pResult->status.Ok(), test.bOk) << pResult->status.Why();
    EXPECT_EQ(pResult->bUnread, test.bUnread);
    EXPECT_NE(pResult->status.Why().find(test.pszWhy), std::string::npos) << pResult->status.Why();
    EXPECT_EQ(pResult->status.Errno(), test.eAnswer == Answer::kRunOut ? ENOMEM : 0);
    if (test.bOk) {
      EXPECT_EQ(pResult->strDigest.size(), 64u);
    }
  }
}

// Whether the rule document may have changed since its stamp, taken just before the read the
// watch starts with: another file there, another size, or a write too close to the stamp for the
// file system's clock to tell apart (the stamp is moved later where the case is one long after
// the last write). A FIFO is never said changed while it is the same one, since reading it again
// would wait for a writer.
TEST(DocumentStampTest, ADocumentMayHaveChangedUnlessItIsTheSameFileLongUntouched) {
  char szDir[] = "/tmp/vulfix-stamp.XXXXXX";
  ASSERT_NE(mkdtemp(szDir), nullptr);
  const std::string strDir = szDir;
  const std::string strPath = strDir + "/rules.json";
  const auto write = [&strPath](const char* pszText) { std::ofstream(strPath) << pszText; };
  const struct {
    const char* pszCase;
    bool bFifo;
    bool bLongAfter;  // the stamp taken long after the last write
    std::function<void()> after;
    bool bChanged;
  } kCases[] = {
      {"untouched", false, true, [] {}, false},
      {"untouched, written just before", false, false, [] {}, true},
      {"written again, longer", false, true, [&] { write(R"({"a":"b","c":"d"})"); }, true},
      {"replaced by a rename", false, true,
       [&] {
         std::ofstream(strPath + ".new") << R"({"a":"b"})";
         std::rename((strPath + ".new").c_str(), strPath.c_str());
       },
       true},
      {"removed", false, true, [&] { unlink(strPath.c_str()); }, true},
      {"a FIFO, untouched", true, false, [] {}, false},
      {"a FIFO replaced by a file", true, false,
       [&] {
         unlink(strPath.c_str());
         write(R"({"a":"b"})");
       },
       true},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.pszCase);
    unlink(strPath.c_str());
    if (test.bFifo) {
      ASSERT_EQ(mkfifo(strPath.c_str(), 0600), 0);
    } else {
      write(R"({"a":"b"})");
    }
    vulfix_scan::DocumentStamp stamp = vulfix_scan::StampDocument(strPath);
    ASSERT_TRUE(stamp.bKnown);
    EXPECT_EQ(stamp.bRegular, !test.bFifo);
    if (test.bLongAfter) {
      stamp.taken.tv_sec += 60;
    }
    test.after();
    EXPECT_EQ(vulfix_scan::DocumentMayHaveChanged(stamp, strPath), test.bChanged);
  }
  EXPECT_TRUE(vulfix_scan::DocumentMayHaveChanged(vulfix_scan::DocumentStamp(), strPath))
      << "a stamp not known";
  unlink(strPath.c_str());
  rmdir(strDir.c_str());
}

// Watches that share a state directory each answer their reloads in a file of their own, read
// back as their process's whatever the other wrote since; the first answer of a process removes
// those of processes that are gone and leaves a living one's.
TEST(ReloadAnswerTest, EachWatchAnswersInAFileOfItsOwn) {
  char szDir[] = "/tmp/vulfix-answers.XXXXXX";
  ASSERT_NE(mkdtemp(szDir), nullptr);
  const std::string strDir = szDir;
  ASSERT_EQ(chmod(szDir, 0755), 0);
  const pid_t nGone = fork();  // a process that has ended, and been reaped
  if (nGone == 0) {
    _exit(0);
  }
  ASSERT_GT(nGone, 0);
  ASSERT_EQ(waitpid(nGone, nullptr, 0), nGone);
  const auto answer = [](long long nPid, bool bLoaded, const std::string& strDigest) {
    vulfix_scan::ReloadAnswer made;
    made.nPid = nPid;
    made.nStart = vulfix_scan::ProcessStart(nPid) + 1;
    made.nLoadUsec = vulfix_scan::MonotonicMicroseconds();
    made.bLoaded = bLoaded;
    made.strDigest = strDigest;
    made.strMessage = "of " + std::to_string(nPid);
    return made;
  };
  const vulfix_scan::ReloadAnswer mine = answer(getpid(), true, "aa");
  const vulfix_scan::ReloadAnswer other = answer(getppid(), false, "bb");  // a process that lives
  ASSERT_TRUE(vulfix_scan::WriteReloadAnswer(strDir, answer(nGone, true, "cc")).Ok());
  ASSERT_TRUE(vulfix_scan::WriteReloadAnswer(strDir, mine).Ok());
  ASSERT_TRUE(vulfix_scan::WriteReloadAnswer(strDir, other).Ok());
  for (const vulfix_scan::ReloadAnswer* pWritten : {&mine, &other}) {
    vulfix_scan::ReloadAnswer read;
    const vulfix_scan::Status status =
        vulfix_scan::ReadReloadAnswer(strDir, pWritten->nPid, geteuid(), read);
    ASSERT_TRUE(status.Ok()) << status.Why();
    EXPECT_EQ(read.nPid, pWritten->nPid);
    EXPECT_EQ(read.nStart, pWritten->nStart);
    EXPECT_EQ(read.bLoaded, pWritten->bLoaded);
    EXPECT_EQ(read.strDigest, pWritten->strDigest);
    EXPECT_EQ(read.strMessage, pWritten->strMessage);
  }
  const auto present = [&strDir](long long nPid) {
    return access((strDir + "/" + vulfix_scan::ReloadAnswerName(nPid)).c_str(), F_OK) == 0;
  };
  EXPECT_TRUE(present(nGone));
  ASSERT_TRUE(vulfix_scan::WriteReloadAnswer(strDir, mine, true).Ok());
  EXPECT_FALSE(present(nGone));
  EXPECT_TRUE(present(getppid()));
  EXPECT_TRUE(present(getpid()));
  // Nothing else is left there: no file a write went through on its way.
  std::size_t nFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(strDir)) {
    (void)entry;
    ++nFiles;
  }
  EXPECT_EQ(nFiles, 2u);
  std::filesystem::remove_all(strDir);
}

// A document the plug-in takes, whose filter runs out of memory both times it is made (beside
// the load, and once more after it): the plug-in holds the new rules, so they are the rules in
// force, with their digest and their count; every path is asked of the plug-in meanwhile (no
// filter). In a child whose address space has room for little more than the document.
TEST(LoaderTest, RulesTakenWhoseFilterRanOutOfMemoryAreTheRulesInForce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime reserves more address space than the limit leaves";
#endif
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    close(results[0]);
    // The filter keeps the keys in room set aside for the whole text: more than is left.
    std::string strDocument =
        R"({"a.conf":")" + std::string(std::size_t{64} << 20, 'x') + R"(","b.conf":"B"})";
    const std::string strDigest = vulfix_scan::Sha256Hex(strDocument);
    vulfix_scan::Options options;
    vulfix_scan::COutput output(open("/dev/null", O_WRONLY | O_CLOEXEC), false);
    vulfix_scan::CPrinter printer(options, output, nullptr);
    CScriptedWorker worker(CScriptedWorker::Answer::kTake);
    vulfix_scan::CScanner scanner(options, worker, printer, nullptr, [](const std::string&) {});
    const vulfix_scan::RulesReader read = [&strDocument, &strDigest](std::string& strText,
                                                                     std::string& strReadDigest,
                                                                     const std::atomic<bool>&) {
      strText.swap(strDocument);  // no copy: there is no room for one
      strReadDigest = strDigest;
      return vulfix_scan::Status();
    };
    vulfix_scan::CLoader loader(read, worker, scanner, printer);
    std::string strReport;
    std::ifstream statm("/proc/self/statm");
    unsigned long long nPages = 0;
    statm >> nPages;
    const rlimit limit = {
        nPages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) + (std::size_t{32} << 20),
        RLIM_INFINITY};
    if (nPages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
      strReport = "no limit";
    } else {
      loader.Start();
      pollfd done{loader.Fd(), POLLIN, 0};
      poll(&done, 1, 30000);
      const std::unique_ptr<vulfix_scan::CLoader::Result> pResult = loader.Finish();
      const rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_AS, &none);
      if (pResult == nullptr) {
        strReport = "no result";
      } else {
        strReport = std::string(pResult->status.Ok() ? "taken" : pResult->status.Why()) + " " +
                    (pResult->bUnfiltered ? "unfiltered" : "filtered") + " " +
                    (pResult->strDigest == strDigest ? "digest" : "other digest") + " " +
                    std::to_string(pResult->nRules) + " " +
                    (scanner.Filter() == nullptr ? "asks every path" : "filters");
      }
    }
    const ssize_t nWritten = write(results[1], strReport.data(), strReport.size());
    _exit(nWritten == static_cast<ssize_t>(strReport.size()) ? 0 : 1);
  }
  close(results[1]);
  std::string strReport;
  char buffer[512];
  for (ssize_t n; (n = read(results[0], buffer, sizeof buffer)) > 0;) {
    strReport.append(buffer, static_cast<std::size_t>(n));
  }
  close(results[0]);
  int nStatus = 0;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << strReport;
  if (strReport == "no limit") {
    GTEST_SKIP() << "the address space cannot be limited here";
  }
  EXPECT_EQ(strReport, "taken unfiltered digest 2 asks every path");
}

// A loader that cannot make the eventfd its loads are told done by says why, with the errno, so
// that the watch refuses to start in those words rather than in a stale errno's.
TEST(LoaderTest, ALoaderWithoutItsEventfdSaysWhy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // While every descriptor is taken, the sanitizer's own checks, which need descriptors to read
  // memory with, report faults that are not there.
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
  vulfix_scan::Options options;
  vulfix_scan::COutput output(open("/dev/null", O_WRONLY | O_CLOEXEC), false);
  vulfix_scan::CPrinter printer(options, output, nullptr);
  CScriptedWorker worker(CScriptedWorker::Answer::kTake);
  vulfix_scan::CScanner scanner(options, worker, printer, nullptr,
                                [](const std::string& strMessage) { ADD_FAILURE() << strMessage; });
  const vulfix_scan::RulesReader read = [](std::string&, std::string&, const std::atomic<bool>&) {
    return vulfix_scan::Status();
  };
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> vecTaken;  // every descriptor left
  for (int nFd = dup(STDERR_FILENO); nFd >= 0; nFd = dup(STDERR_FILENO)) {
    vecTaken.push_back(nFd);
  }
  const vulfix_scan::CLoader starved(read, worker, scanner, printer);
  for (const int nTaken : vecTaken) {
    close(nTaken);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  errno = 0;  // by the time the watch asks, errno tells of other calls
  EXPECT_EQ(starved.Fd(), -1);
  EXPECT_FALSE(starved.Opened().Ok());
  EXPECT_EQ(starved.Opened().Errno(), EMFILE) << starved.Opened().Why();
  EXPECT_NE(starved.Opened().Why().find("Too many open files"), std::string::npos);
  // One that has its eventfd is opened.
  const vulfix_scan::CLoader opened(read, worker, scanner, printer);
  EXPECT_GE(opened.Fd(), 0);
  EXPECT_TRUE(opened.Opened().Ok()) << opened.Opened().Why();
}

// A worker whose first match waits at a gate until the test opens it, and counts the matches it
// is asked for: the paths the walk after a load queues behind it wait meanwhile.
class CGatedWorker final : public IVulFixInterface {
 public:
  int scanIISFtp(bool&) override { return 1; }
  int scanIISWebDAV(bool&) override { return 1; }
  int setIISFtp(bool) override { return 1; }
  int setIISWebDAV(bool) override { return 1; }
  int LoadScanRule(const std::string&) override { return 1; }
  int IsRuleMatch(const std::string&, std::string&) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_nAsked++ == 0) {
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_bOpen; });
    }
    return 0;
  }
  void FreeScanRule() override {}

  // Waits until the first match is asked for; false after 30 s.
  bool WaitAsked() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_nAsked > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_changed.notify_all();
  }
  int Asked() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nAsked;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_nAsked = 0;
  bool m_bOpen = false;
};

// What the walk after a load tells the watch: nothing that this test looks at.
class CQuietReconcileHost final : public vulfix_scan::IReconcileHost {
 public:
  void WalkMatched(const std::string&, const std::string&) override {}
  bool OutputFailed() const override { return false; }
  bool FlushOutput() override { return true; }
  void WalkEntered(int) override {}
  void WalkWarn(const std::string&, const vulfix_scan::Status&) override {}
  void WalkStarved(const std::string&, int) override {}
  void WalkSays(const std::string&) override {}
  bool AnsweredByLoop(const std::string&) override { return false; }
};

// A folder of kFiles files for a walk after a load to walk, and the options that name it.
class ReconcileWalkTest : public ::testing::Test {
 protected:
  static constexpr int kFiles = 1000;
  void SetUp() override {
    char szDir[] = "/tmp/vulfix-reconcile.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    m_strDir = szDir;
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(m_strDir + "/" + std::to_string(i) + ".conf") << "x";
    }
    m_options.vecPaths = {m_strDir};
  }
  void TearDown() override {
    for (int i = 0; i < kFiles; ++i) {
      std::remove((m_strDir + "/" + std::to_string(i) + ".conf").c_str());
    }
    rmdir(m_strDir.c_str());
  }

  // Every walk's root is the first.
  static std::size_t RootZero(const std::string&) { return 0; }

  std::string m_strDir;
  vulfix_scan::Options m_options;
  CGatedWorker m_worker;
  vulfix_scan::CPluginTurns m_turns;
  CQuietReconcileHost m_host;
};

// A walk after a load that is cancelled (the watch ends, or a walk of everything takes its work
// over) asks the plug-in about nothing more, the paths it has queued and not matched yet among
// them: with a large document each match takes a while, and the watch waits for the walk.
TEST_F(ReconcileWalkTest, ACancelledWalkMatchesNothingItHasQueued) {
  {
    vulfix_scan::CReconcileWalk walk(m_options, m_worker, m_turns, nullptr, RootZero, m_host);
    ASSERT_TRUE(walk.Start().Ok());
    ASSERT_TRUE(m_worker.WaitAsked());  // the first path queued is being matched
    walk.Cancel();
    m_worker.Open();
    walk.Join();
    EXPECT_FALSE(walk.Whole());
  }
  EXPECT_EQ(m_worker.Asked(), 1) << "matched after it was cancelled";
}

// A walk after a load cancelled while the loop holds its turn at the plug-in (a walk of everything
// after lost events cancels it, and waits for it, within the loop's round of events) ends, with
// the turn still held: its question waiting for the turn waits a bounded time, and then it sees
// it is cancelled.
TEST_F(ReconcileWalkTest, ACancelledWalkWaitingForTheLoopsTurnEnds) {
  {
    vulfix_scan::CReconcileWalk walk(m_options, m_worker, m_turns, nullptr, RootZero, m_host);
    ASSERT_TRUE(walk.Start().Ok());
    ASSERT_TRUE(m_worker.WaitAsked());
    std::future<void> joined;
    {
      const vulfix_scan::CPluginTurns::CUrgent urgent(m_turns);  // the loop's round
      m_worker.Open();  // the walk's next question waits for the turn
      walk.Cancel();
      joined = std::async(std::launch::async, [&walk] { walk.Join(); });
      EXPECT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "the walk waits for a turn its canceller holds";
    }
    joined.wait();
  }
  EXPECT_LE(m_worker.Asked(), 2) << "matched on after it was cancelled";
}

// What the walks could not read: an entry said once however often it is met; a directory denied
// walked again once readable, and said again should it be denied again; what ran short of
// descriptors or memory counted, with the first errno. As a user without privilege sees it, a
// directory whose mode shuts it out is denied now.
TEST(UnreadableTest, WhatAWalkCouldNotReadIsSaidOnceAndSeenAgainOnceReadable) {
  char szDir[] = "/tmp/vulfix-unreadable.XXXXXX";
  ASSERT_NE(mkdtemp(szDir), nullptr);
  const std::string strDir = szDir;
  using Seen = vulfix_scan::CUnreadable::Seen;
  {
    vulfix_scan::CUnreadable unreadable;
    const auto warned = [&](int nTimes) {
      ::testing::internal::CaptureStderr();
      for (int n = 0; n < nTimes; ++n) {
        unreadable.Warn(strDir, vulfix_scan::Status::FromErrno(EACCES));
      }
      const std::string strErr = ::testing::internal::GetCapturedStderr();
      std::size_t nSaid = 0;
      for (std::size_t n = strErr.find(strDir + ": "); n != std::string::npos;
           n = strErr.find(strDir + ": ", n + 1)) {
        ++nSaid;
      }
      return nSaid;
    };
    EXPECT_EQ(warned(3), 1u);
    EXPECT_EQ(unreadable.ModeChanged(strDir), Seen::kReadableNow);  // readable to this process
    EXPECT_EQ(unreadable.ModeChanged(strDir), Seen::kAsItWas);
    EXPECT_EQ(warned(2), 1u) << "denied again, said again";
    unreadable.Starved(strDir + "/a", EMFILE);
    unreadable.Starved(strDir + "/b", ENOMEM);
    EXPECT_EQ(unreadable.Starved(), 2u);
    EXPECT_EQ(unreadable.StarvedErrno(), EMFILE);
  }
  // A process that may not list it: root reads every directory, so its child drops to nobody.
  ASSERT_EQ(chmod(szDir, 0), 0);
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    const int nNull = open("/dev/null", O_WRONLY);  // the line it says is the parent's to judge
    if (nNull < 0 || dup2(nNull, STDERR_FILENO) < 0 ||
        (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))) {
      _exit(3);
    }
    vulfix_scan::CUnreadable unreadable;
    const bool bDenied = unreadable.ModeChanged(strDir) == Seen::kDeniedNow &&
                         unreadable.ModeChanged(strDir) == Seen::kAsItWas;
    _exit(bDenied ? 0 : 1);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
  chmod(szDir, 0700);
  rmdir(szDir);
}

// STATUS= on the manager's socket (one the test binds): a change goes at once when the last went a
// second ago, else when the second is over, the last text of it only; the same text never twice;
// one sent with READY=1 counts as sent. On the test's own clock.
TEST(StatusLineTest, AChangeGoesAtOnceOrWhenTheSecondIsOver) {
  char szDir[] = "/tmp/vulfix-status.XXXXXX";
  ASSERT_NE(mkdtemp(szDir), nullptr);
  const std::string strSocket = std::string(szDir) + "/notify";
  std::string strEntry;
  {
    vulfix_testkit::CJournalSocket manager(strSocket);
    ASSERT_TRUE(manager.Ok());
    const char* pszBefore = std::getenv("NOTIFY_SOCKET");
    const std::string strBefore = pszBefore != nullptr ? pszBefore : "";
    setenv("NOTIFY_SOCKET", strSocket.c_str(), 1);
    vulfix_scan::CServiceNotifier notifier;
    if (pszBefore != nullptr) {
      setenv("NOTIFY_SOCKET", strBefore.c_str(), 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    ASSERT_TRUE(notifier.Enabled());
    vulfix_scan::CStatusLine status(notifier);
    using Clock = vulfix_scan::CStatusLine::Clock;
    const Clock::time_point t0 = Clock::now();
    const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
    const auto received = [&]() {
      std::string strGot;
      return manager.Receive(strGot, std::chrono::milliseconds(0)) ? strGot : "(none)";
    };
    EXPECT_EQ(status.Due(), Clock::time_point::max());
    status.Set("3 live", ms(0));
    EXPECT_EQ(received(), "STATUS=3 live");
    status.Set("3 live", ms(100));
    status.Set("2 live", ms(200));
    status.Set("1 live", ms(300));
    EXPECT_EQ(received(), "(none)") << "within the second";
    EXPECT_EQ(status.Due(), ms(1000));
    status.SendIfDue(ms(999));
    EXPECT_EQ(received(), "(none)");
    status.SendIfDue(ms(1000));
    EXPECT_EQ(received(), "STATUS=1 live") << "the last of the second";
    EXPECT_EQ(status.Due(), Clock::time_point::max());
    status.Set("0 live", ms(1500));
    status.Set("1 live", ms(1600));  // and back: nothing to tell
    status.SendIfDue(ms(2000));
    EXPECT_EQ(received(), "(none)");
    status.Set("5 live", ms(2500));
    EXPECT_EQ(received(), "STATUS=5 live") << "a second after the last";
    status.SentWith("7 live", ms(2600));  // READY=1 told it
    status.Set("7 live", ms(4000));
    EXPECT_EQ(received(), "(none)");
    EXPECT_EQ(status.Sent(), "7 live");
  }
  rmdir(szDir);
}

// EPERM with the capability held is told as what else refuses the call: the system call filter
// (which a unit's SystemCallFilter= installs, and which the hint says how to open), a security
// module's profile, or either; without the capability, the capability.
TEST(RefusalTest, ARefusalWithTheCapabilityHeldNamesWhatElseRefused) {
  const struct {
    vulfix_scan::Confinement confinement;
    const char* pszHint;
  } kCases[] = {
      {{false, 2, "unconfined"}, " (it needs CAP_SYS_ADMIN)"},
      {{true, 2, ""},
       " although this process holds CAP_SYS_ADMIN: a system call filter (seccomp) refuses "
       "fanotify_init; allow it (SystemCallFilter=fanotify_init)"},
      {{true, 2, "vulfix (enforce)"},
       " although this process holds CAP_SYS_ADMIN: a system call filter (seccomp) refuses "
       "fanotify_init; allow it (SystemCallFilter=fanotify_init), or the security module's "
       "profile vulfix (enforce) does"},
      {{true, 0, "system_u:system_r:vulfix_t:s0"},
       " although this process holds CAP_SYS_ADMIN: the security module's profile "
       "system_u:system_r:vulfix_t:s0 refuses fanotify_init"},
      {{true, 0, "unconfined"},
       " although this process holds CAP_SYS_ADMIN: a security module or a system call filter "
       "refuses fanotify_init"},
  };
  for (const auto& test : kCases) {
    EXPECT_EQ(vulfix_scan::RefusalHint("CAP_SYS_ADMIN", "fanotify_init", test.confinement),
              test.pszHint);
  }
  // This process as its status tells it.
  const vulfix_scan::Confinement self = vulfix_scan::ConfinementOf(21);  // CAP_SYS_ADMIN
  std::ifstream status("/proc/self/status");
  int nSeccomp = -1;
  unsigned long long nEffective = 0;
  for (std::string strLine; std::getline(status, strLine);) {
    if (strLine.rfind("Seccomp:", 0) == 0) {
      nSeccomp = std::stoi(strLine.substr(8));
    } else if (strLine.rfind("CapEff:", 0) == 0) {
      nEffective = std::stoull(strLine.substr(7), nullptr, 16);
    }
  }
  EXPECT_EQ(self.nSeccomp, nSeccomp);
  EXPECT_EQ(self.bCapability, ((nEffective >> 21) & 1) != 0);
}

}  // namespace

namespace {

// The records a feed wrote to `strFile`, one a line.
std::vector<std::string> FeedLines(const std::string& strFile) {
  std::ifstream in(strFile);
  std::vector<std::string> vecLines;
  for (std::string strLine; std::getline(in, strLine);) {
    vecLines.push_back(strLine);
  }
  return vecLines;
}

}  // namespace

// With --hash a record whose file's digest is being made waits for it, and so does every later
// record of its path, while other paths' records go; a sync waits for every record before it,
// and what follows it for the sync; a clear of a path whose digest is awaited lets its records go
// without one, at once, before the clear. Each sync's count is then what the records before it
// leave live, in the order the feed holds them.
TEST(WatchFeedTest, RecordsWaitForTheirDigestInTheOrderOfTheirPath) {
  char szDir[] = "/tmp/vulfix-feed.XXXXXX";
  ASSERT_NE(mkdtemp(szDir), nullptr);
  const std::string strFile = std::string(szDir) + "/feed";
  vulfix_scan::Options options;
  options.eFormat = vulfix_scan::OutputFormat::kJson;
  options.strStateDirectory = szDir;
  const int nFd = open(strFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(nFd, 0);
  vulfix_scan::COutput output(nFd, true);
  vulfix_scan::CPrinter printer(options, output, nullptr);
  vulfix_scan::CWatchFeed feed(options, printer);
  vulfix_scan::FeedStart start;
  vulfix_scan::Status uncounted;
  ASSERT_TRUE(feed.Start(start, uncounted).Ok());
  vulfix_scan::CMatchSet matches;
  const auto file = [](unsigned long long nTicket) {
    vulfix_scan::FileState state;
    state.bKnown = true;
    state.facts.nMode = S_IFREG | 0644;
    state.nHashTicket = nTicket;
    return state;
  };
  const vulfix_scan::FileState pendingA = file(1);
  const vulfix_scan::FileState pendingB = file(2);
  const vulfix_scan::FileState plain = file(0);
  vulfix_scan::FileNote note;
  // a waits for digest 1, b for 2; c has none to wait for.
  note.pFile = &pendingA;
  matches.Matched("/t/a", "A", 1);
  feed.Match("/t/a", "A", note, true);
  note.pFile = &pendingB;
  matches.Matched("/t/b", "B", 1);
  feed.Match("/t/b", "B", note, true);
  note.pFile = &plain;
  matches.Matched("/t/c", "C", 1);
  feed.Match("/t/c", "C", note, true);
  note.pszReason = "modified";
  feed.Change("/t/a", note);  // behind a's match, though it has its digest
  feed.Sync(matches);         // behind all of it
  matches.Withdraw("/t/c");
  vulfix_scan::FileNote gone;
  gone.pszReason = "deleted";
  feed.Clear("/t/c", gone);  // behind the sync
  printer.Flush();
  std::vector<std::string> vecLines = FeedLines(strFile);
  ASSERT_EQ(vecLines.size(), 2u);  // the start, and c's match
  EXPECT_NE(vecLines[1].find("\"path\":\"/t/c\""), std::string::npos) << vecLines[1];
  EXPECT_EQ(feed.Waiting(), 5u);

  const std::string strDigest(64, 'e');
  feed.Hashed(1, strDigest, nullptr);  // a's match and change go; b still holds the sync
  printer.Flush();
  vecLines = FeedLines(strFile);
  ASSERT_EQ(vecLines.size(), 4u);
  EXPECT_NE(vecLines[2].find("\"event\":\"match\""), std::string::npos) << vecLines[2];
  EXPECT_NE(vecLines[2].find("\"sha256\":\"" + strDigest + "\""), std::string::npos) << vecLines[2];
  EXPECT_NE(vecLines[3].find("\"event\":\"change\""), std::string::npos) << vecLines[3];
  EXPECT_NE(vecLines[3].find("\"path\":\"/t/a\""), std::string::npos) << vecLines[3];

  // b withdrawn while its digest is awaited: its match goes without one, then the sync (which
  // counted it, as it was live then), then c's and b's clears.
  matches.Withdraw("/t/b");
  feed.Clear("/t/b", gone);
  printer.Flush();
  vecLines = FeedLines(strFile);
  ASSERT_EQ(vecLines.size(), 8u);
  EXPECT_NE(vecLines[4].find("\"path\":\"/t/b\""), std::string::npos) << vecLines[4];
  EXPECT_NE(vecLines[4].find("\"unhashed\":\"withdrawn\""), std::string::npos) << vecLines[4];
  EXPECT_NE(vecLines[5].find("\"event\":\"sync\","), std::string::npos) << vecLines[5];
  EXPECT_NE(vecLines[5].find("\"live\":3,"), std::string::npos) << vecLines[5];
  EXPECT_NE(vecLines[6].find("\"event\":\"clear\""), std::string::npos) << vecLines[6];
  EXPECT_NE(vecLines[6].find("\"path\":\"/t/c\""), std::string::npos) << vecLines[6];
  EXPECT_NE(vecLines[7].find("\"path\":\"/t/b\""), std::string::npos) << vecLines[7];
  EXPECT_EQ(feed.Waiting(), 0u);
  // Numbered in the order written, without gaps.
  for (std::size_t n = 0; n < vecLines.size(); ++n) {
    EXPECT_NE(vecLines[n].find("\"seq\":" + std::to_string(n) + ","), std::string::npos)
        << vecLines[n];
  }
  // A digest that comes after the record went without it changes nothing.
  feed.Hashed(2, strDigest, nullptr);
  printer.Flush();
  EXPECT_EQ(FeedLines(strFile).size(), 8u);
  std::filesystem::remove_all(szDir);
}
