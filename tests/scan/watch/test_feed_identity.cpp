// The generation a watch takes at each start, against the fleet's rule for which of two runs of a
// host is the newer (a higher generation, or the same and a later start): no start after another
// is ever taken for older, whatever the state directory holds, whoever shares it and whatever
// was planted in it; and a directory others may write is refused.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "watch/FeedIdentity.h"

namespace {

namespace fs = std::filesystem;
using vulfix_scan::Generation;
using vulfix_scan::GenerationFrom;
using vulfix_scan::GenerationSystem;
using vulfix_scan::NextGeneration;
using vulfix_scan::Status;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const fs::path& path, const std::string& strText) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << strText;
}

// The names in `dir`, sorted.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> setNames;
  for (const auto& entry : fs::directory_iterator(dir)) {
    setNames.insert(entry.path().filename().string());
  }
  return setNames;
}

// The fleet's store (fleet/schema.sql, vulfix.enter_run): a run replaces the one held when its
// generation is higher, or the same and its start later. A start is its generation and when it
// began; each must be taken for newer than every start before it.
struct RunStart {
  unsigned long long nGeneration = 0;
  std::chrono::system_clock::time_point began;
};
bool TakenForNewer(const RunStart& held, const RunStart& next) {
  return next.nGeneration > held.nGeneration ||
         (next.nGeneration == held.nGeneration && next.began >= held.began);
}

class GenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char szDir[] = "/tmp/vulfix-generation.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    m_root = szDir;
    m_state = m_root / "state";
    ASSERT_EQ(mkdir(m_state.c_str(), 0755), 0);
    ASSERT_EQ(chmod(m_state.c_str(), 0755), 0);  // whatever the umask
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(m_root, error);
  }

  // Starts once on `dir`: the generation must be taken for newer than every one before.
  Generation StartOn(const fs::path& dir, const std::string& strCase,
                     const GenerationSystem& system = vulfix_scan::SystemGeneration()) {
    Generation generation;
    const auto began = std::chrono::system_clock::now();
    const Status taken = NextGeneration(dir.string(), generation, system);
    EXPECT_TRUE(taken.Ok()) << strCase << ": " << taken.Why();
    const RunStart next{generation.nValue, began};
    for (const RunStart& earlier : m_vecStarts) {
      EXPECT_TRUE(next.nGeneration > earlier.nGeneration)
          << strCase << ": " << next.nGeneration << " after " << earlier.nGeneration;
      EXPECT_TRUE(TakenForNewer(earlier, next)) << strCase;
    }
    m_vecStarts.push_back(next);
    return generation;
  }
  Generation Start(const std::string& strCase) { return StartOn(m_state, strCase); }

  fs::path m_root;
  fs::path m_state;
  std::vector<RunStart> m_vecStarts;
};

// The first start in a new directory takes the clock's; each after counts past the one kept,
// which is in its place alone (nothing left beside it); a clock set back cannot take it back.
TEST_F(GenerationTest, EachStartCountsPastTheOneKept) {
  const auto nBefore =
      static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  const Generation first = Start("first");
  EXPECT_EQ(first.eFrom, GenerationFrom::kClock);
  EXPECT_TRUE(first.uncounted.Ok()) << first.uncounted.Why();
  EXPECT_GE(first.nValue, nBefore);
  const Generation second = Start("second");
  EXPECT_EQ(second.eFrom, GenerationFrom::kCount);
  EXPECT_EQ(ReadAll(m_state / "generation"), std::to_string(second.nValue) + "\n");
  EXPECT_EQ(Names(m_state), std::set<std::string>{"generation"});
  GenerationSystem setBack = vulfix_scan::SystemGeneration();
  setBack.nowMicroseconds = [] { return 1000ull; };  // 1970
  for (int n = 0; n < 3; ++n) {
    const Generation later = StartOn(m_state, "clock set back", setBack);
    EXPECT_EQ(later.eFrom, GenerationFrom::kCount);
    EXPECT_EQ(later.nValue, second.nValue + 1 + static_cast<unsigned long long>(n));
  }
  // A count at the largest a generation may be: one past it would be taken for older, so the
  // start is refused rather than given one; the file is left as it is.
  WriteAll(m_state / "generation", "9223372036854775806\n");
  EXPECT_EQ(Start("the last one").nValue, 9223372036854775807ull);
  Generation ended;
  const Status refused = NextGeneration(m_state.string(), ended);
  EXPECT_FALSE(refused.Ok());
  EXPECT_NE(refused.Why().find("the count is at its end (9223372036854775807)"), std::string::npos)
      << refused.Why();
  EXPECT_EQ(ReadAll(m_state / "generation"), "9223372036854775807\n");
  // Without a state directory, the clock's.
  Generation none;
  ASSERT_TRUE(NextGeneration("", none).Ok());
  EXPECT_EQ(none.eFrom, GenerationFrom::kClock);
  EXPECT_TRUE(none.uncounted.Ok());
  EXPECT_GE(none.nValue, second.nValue);
}

// Whatever is found where the generation is kept, or however it cannot be kept, the start after
// a good one still comes after it, and the one after that too, once the fault is mended or
// still there: never 0, never below. A link is never followed: what it leads to is unchanged.
TEST_F(GenerationTest, EveryFaultInTheStateDirectoryStillGivesALaterGeneration) {
  const fs::path precious = m_root / "precious";
  const fs::path file = m_state / "generation";
  const auto content = [&](const std::string& strText) {
    return [&, strText] { WriteAll(file, strText); };
  };
  const auto link = [&](const fs::path& target) {
    return [&, target] {
      fs::remove(file);
      fs::create_symlink(target, file);
    };
  };
  const struct Case {
    std::string strName;
    std::function<void()> make;  // after a start that counted
    std::function<void()> mend;  // before the start after (none: the fault stays)
    GenerationFrom eThen;        // where the start after the mend takes its generation from
    std::string strSaid;         // in the fallback's `uncounted`
  } kCases[] = {
      {"empty", content(""), nullptr, GenerationFrom::kCount, "(empty)"},
      {"a newline", content("\n"), nullptr, GenerationFrom::kCount, "not a generation's number"},
      {"words", content("abc\n"), nullptr, GenerationFrom::kCount, "not a generation's number"},
      {"a number and more", content("12x\n"), nullptr, GenerationFrom::kCount, "not a"},
      {"a blank first", content(" 7\n"), nullptr, GenerationFrom::kCount, "not a"},
      {"negative", content("-5\n"), nullptr, GenerationFrom::kCount, "not a"},
      {"ULLONG_MAX", content("18446744073709551615\n"), nullptr, GenerationFrom::kCount,
       "(past 9223372036854775807)"},
      {"20 digits", content("99999999999999999999\n"), nullptr, GenerationFrom::kCount, "(past"},
      {"a megabyte of digits", content(std::string(1 << 20, '1')), nullptr, GenerationFrom::kCount,
       "not a"},
      {"a FIFO",
       [&] {
         fs::remove(file);
         mkfifo(file.c_str(), 0644);
       },
       nullptr, GenerationFrom::kCount, "not a plain file (a FIFO)"},
      {"a link to /dev/zero", link("/dev/zero"), nullptr, GenerationFrom::kCount,
       "not a plain file (a symbolic link)"},
      {"a link to a file", link(precious), nullptr, GenerationFrom::kCount, "(a symbolic link)"},
      {"a link to nothing", link(m_root / "nothing"), nullptr, GenerationFrom::kCount,
       "(a symbolic link)"},
      {"a hard link to a file",
       [&] {
         fs::remove(file);
         fs::create_hard_link(precious, file);
       },
       nullptr, GenerationFrom::kCount, "not a generation's number"},
      {"a directory",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       [&] { fs::remove(file); }, GenerationFrom::kClock, "(a directory)"},
      {"the directory gone", [&] { fs::remove_all(m_state); },
       [&] {
         mkdir(m_state.c_str(), 0755);
         chmod(m_state.c_str(), 0755);
       },
       GenerationFrom::kClock, "No such file or directory"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.strName);
    WriteAll(precious, "precious content\n");
    Start(test.strName + ": before");
    ASSERT_EQ(Start(test.strName + ": counted").eFrom, GenerationFrom::kCount);
    test.make();
    const Generation fallen = Start(test.strName);
    EXPECT_EQ(fallen.eFrom, GenerationFrom::kClock);
    EXPECT_NE(fallen.uncounted.Why().find(test.strSaid), std::string::npos)
        << fallen.uncounted.Why();
    EXPECT_EQ(ReadAll(precious), "precious content\n");
    EXPECT_FALSE(fs::exists(m_root / "nothing"));
    if (test.mend) {
      test.mend();
    }
    EXPECT_EQ(Start(test.strName + ": after").eFrom, test.eThen);
    EXPECT_EQ(Names(m_state), std::set<std::string>{"generation"});
  }
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

// A directory another start holds locked past the patience given: the clock's, said; counted
// again once it is let go.
TEST_F(GenerationTest, ADirectoryLockedByAnotherStartGivesTheClocks) {
  Start("first");
  GenerationSystem impatient = vulfix_scan::SystemGeneration();
  impatient.lockPatience = std::chrono::milliseconds(30);
  {
    const int nHolder = open(m_state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(nHolder, 0);
    ASSERT_EQ(flock(nHolder, LOCK_EX), 0);
    const Generation locked = StartOn(m_state, "locked", impatient);
    EXPECT_EQ(locked.eFrom, GenerationFrom::kClock);
    EXPECT_NE(locked.uncounted.Why().find("locked by another start for 30 ms"), std::string::npos)
        << locked.uncounted.Why();
    close(nHolder);
  }
  EXPECT_EQ(StartOn(m_state, "let go", impatient).eFrom, GenerationFrom::kCount);
}

// A file system read-only or full: the clock's, said; the start after, on the same directory
// writable again, comes after it too (the file still holds the count before the fault, which
// the clock has gone past). In a mount namespace of a child's own; skipped where it may not
// mount, unless VULFIX_TEST_REQUIRE_MOUNT is set.
TEST_F(GenerationTest, AFileSystemReadOnlyOrFullGivesTheClocks) {
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    close(results[0]);
    std::string strReport;
    const auto say = [&](const std::string& strLine) { strReport += strLine + "\n"; };
    const auto start = [&](const char* pszCase) {
      Generation generation;
      const Status taken = NextGeneration(m_state.string(), generation);
      say(std::string(pszCase) + " " + std::to_string(generation.nValue) + " " +
          vulfix_scan::GenerationFromName(generation.eFrom) + " " + (taken.Ok() ? "" : "refused ") +
          generation.uncounted.Why());
    };
    const auto remount = [&](unsigned long nFlags) {
      return mount("none", m_state.c_str(), nullptr, MS_REMOUNT | nFlags, "mode=0755") == 0;
    };
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", m_state.c_str(), "tmpfs", 0, "size=64k,nr_inodes=4,mode=0755") != 0) {
      say(std::string("skip ") + std::strerror(errno));
    } else {
      start("before");
      start("counted");
      start("counted");
      if (remount(MS_RDONLY)) {
        start("read-only");
        remount(0);
        start("writable");
      } else {
        say(std::string("skip remount: ") + std::strerror(errno));
      }
      // The root, the generation and two fillers: no inode left for the file written beside.
      WriteAll(m_state / "filler1", "x");
      WriteAll(m_state / "filler2", "x");
      start("full");
      start("full");
      fs::remove(m_state / "filler2");
      start("room");
    }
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
  ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << strReport;
  if (strReport.rfind("skip", 0) == 0) {
    const char* pszRequired = std::getenv("VULFIX_TEST_REQUIRE_MOUNT");
    if (pszRequired != nullptr && *pszRequired != '\0') {
      FAIL() << "cannot mount: " << strReport;
    }
    GTEST_SKIP() << "cannot mount: " << strReport;
  }
  std::istringstream lines(strReport);
  unsigned long long nLast = 0;
  const struct {
    const char* pszCase;
    const char* pszFrom;
    const char* pszSaid;
  } kExpected[] = {
      {"before", "clock", ""},
      {"counted", "count", ""},
      {"counted", "count", ""},
      {"read-only", "clock", "Read-only file system"},
      {"writable", "count", ""},
      {"full", "clock", "No space left on device"},
      {"full", "clock", "No space left on device"},
      {"room", "count", ""},
  };
  for (const auto& expected : kExpected) {
    std::string strLine;
    ASSERT_TRUE(std::getline(lines, strLine)) << strReport;
    std::istringstream fields(strLine);
    std::string strCase;
    unsigned long long nValue = 0;
    std::string strFrom;
    fields >> strCase >> nValue >> strFrom;
    std::string strSaid;
    std::getline(fields, strSaid);
    EXPECT_EQ(strCase, expected.pszCase) << strReport;
    EXPECT_GT(nValue, nLast) << strLine;
    EXPECT_EQ(strFrom, expected.pszFrom) << strLine;
    EXPECT_NE(strSaid.find(expected.pszSaid), std::string::npos) << strLine;
    EXPECT_EQ(strSaid.find("refused"), std::string::npos) << strLine;
    nLast = nValue;
  }
}

// No link planted in the directory is followed: not at the name the new number is written to
// (each name tried that is taken, by a link or anything else, is passed over), nor at the
// generation's own; a directory where every name tried is taken gives the clock's.
TEST_F(GenerationTest, NoLinkPlantedInTheDirectoryIsFollowed) {
  const fs::path precious = m_root / "precious";
  WriteAll(precious, "precious content\n");
  fs::create_symlink(precious, m_state / "generation.new");  // the name older watches wrote to
  fs::create_symlink(precious, m_state / "taken1");
  fs::create_symlink(m_root / "nothing", m_state / "taken2");
  ASSERT_EQ(mkfifo((m_state / "taken3").c_str(), 0644), 0);
  int nDrawn = 0;
  GenerationSystem guessed = vulfix_scan::SystemGeneration();
  guessed.temporaryName = [&] {
    ++nDrawn;
    return nDrawn <= 3 ? "taken" + std::to_string(nDrawn) : "fresh" + std::to_string(nDrawn);
  };
  Start("first");
  const Generation counted = StartOn(m_state, "guessed names", guessed);
  EXPECT_EQ(counted.eFrom, GenerationFrom::kCount);
  EXPECT_EQ(nDrawn, 4);
  EXPECT_EQ(ReadAll(m_state / "generation"), std::to_string(counted.nValue) + "\n");
  EXPECT_EQ(ReadAll(precious), "precious content\n");
  EXPECT_FALSE(fs::exists(m_root / "nothing"));
  EXPECT_EQ(Names(m_state),
            (std::set<std::string>{"generation", "generation.new", "taken1", "taken2", "taken3"}));
  GenerationSystem allTaken = vulfix_scan::SystemGeneration();
  allTaken.temporaryName = [] { return std::string("taken1"); };
  const Generation fallen = StartOn(m_state, "every name taken", allTaken);
  EXPECT_EQ(fallen.eFrom, GenerationFrom::kClock);
  EXPECT_NE(fallen.uncounted.Why().find("no new name"), std::string::npos)
      << fallen.uncounted.Why();
  EXPECT_EQ(ReadAll(precious), "precious content\n");
}

// A directory that is not the watch's user's, or that its group or others may write, is refused:
// nothing is written there. A link at its place is followed only when root or the watch's user
// made it in a directory no one else may write (systemd's for a DynamicUser= unit).
TEST_F(GenerationTest, ADirectoryOthersMayChangeIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give files to another user";
  }
  const uid_t nOther = 65534;
  const fs::path open = m_root / "open";  // a directory anyone may write
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  const fs::path theirs = m_root / "theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), nOther, nOther), 0);
  const struct {
    std::string strName;
    std::function<fs::path()> make;  // the directory to give, made
    std::string strSaid;
  } kCases[] = {
      {"writable by all",
       [&] {
         const fs::path dir = m_root / "all";
         mkdir(dir.c_str(), 0755);
         chmod(dir.c_str(), 0777);
         return dir;
       },
       "its group or others may write it (mode 0777)"},
      {"writable by its group",
       [&] {
         const fs::path dir = m_root / "group";
         mkdir(dir.c_str(), 0755);
         chmod(dir.c_str(), 0775);
         return dir;
       },
       "(mode 0775)"},
      {"sticky and writable by all", [&] { return open; }, "(mode 1777)"},
      {"another user's",
       [&] {
         const fs::path dir = m_root / "other";
         mkdir(dir.c_str(), 0755);
         EXPECT_EQ(chown(dir.c_str(), nOther, nOther), 0);
         return dir;
       },
       "owned by uid 65534, not by the watch's user (uid 0)"},
      {"a link in a directory anyone may write",
       [&] {
         fs::create_directory_symlink(m_state, open / "link");
         return open / "link";
       },
       "a symbolic link in " + open.string() +
           ", a directory others may change (uid 0, mode 1777)"},
      {"a link another user made",
       [&] {
         fs::create_directory_symlink(m_state, m_root / "their-link");
         EXPECT_EQ(lchown((m_root / "their-link").c_str(), nOther, nOther), 0);
         return m_root / "their-link";
       },
       "a symbolic link another user made (uid 65534)"},
      {"a link to a link",
       [&] {
         fs::create_directory_symlink(m_state, m_root / "inner");
         fs::create_directory_symlink(m_root / "inner", m_root / "outer");
         return m_root / "outer";
       },
       "a link to a link is not followed"},
      {"a link to another user's directory",
       [&] {
         fs::create_directory_symlink(theirs, m_root / "to-theirs");
         return m_root / "to-theirs";
       },
       "owned by uid 65534"},
      {"ours, below a directory its group may write",
       [&] {
         const fs::path dir = m_root / "shared";
         mkdir(dir.c_str(), 0755);
         chmod(dir.c_str(), 0775);
         mkdir((dir / "state").c_str(), 0755);
         return dir / "state";
       },
       (m_root / "shared").string() + ", a directory above it, others may change (uid 0, mode "
                                      "0775)"},
      {"ours, two below another user's directory",
       [&] {
         mkdir((theirs / "mine").c_str(), 0755);
         mkdir((theirs / "mine/state").c_str(), 0755);
         return theirs / "mine/state";
       },
       theirs.string() + ", a directory above it, others may change (uid 65534, mode 0755)"},
      {"ours, reached by a link of root's, below a directory its group may write",
       [&] {
         fs::create_directory_symlink(m_root / "shared/state", m_root / "to-shared");
         return m_root / "to-shared";
       },
       (m_root / "shared").string() + ", a directory above it"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.strName);
    const fs::path dir = test.make();
    Generation generation;
    const Status taken = NextGeneration(dir.string(), generation);
    ASSERT_FALSE(taken.Ok());
    EXPECT_EQ(taken.Why().rfind(dir.string() + ": ", 0), 0u) << taken.Why();
    EXPECT_NE(taken.Why().find(test.strSaid), std::string::npos) << taken.Why();
    EXPECT_FALSE(fs::exists(dir / "generation"));
  }
  EXPECT_TRUE(Names(m_state).empty());
  EXPECT_EQ(Names(theirs), (std::set<std::string>{"mine"}));
  // Root's link, in a directory only root may write, to the watch's user's directory: followed.
  // Above both, the directory of temporary files anyone may write, but sticky: no one moves
  // what is not theirs there.
  const fs::path safe = m_root / "safe";
  ASSERT_EQ(mkdir(safe.c_str(), 0755), 0);
  ASSERT_EQ(chmod(safe.c_str(), 0755), 0);
  fs::create_directory_symlink("../state", safe / "link");
  const Generation followed = StartOn(safe / "link", "a link of root's");
  EXPECT_EQ(followed.eFrom, GenerationFrom::kClock);  // a new directory
  EXPECT_EQ(ReadAll(m_state / "generation"), std::to_string(followed.nValue) + "\n");
  EXPECT_EQ(StartOn(safe / "link/", "a link of root's, a slash after").eFrom,
            GenerationFrom::kCount);
}

// Two processes that start at once, 200 times each, on one directory: 400 generations, none
// the same, and each start that began after another ended is after it.
TEST_F(GenerationTest, ConcurrencyStartsFromTwoProcessesAtOnceAreEachLater) {
  constexpr int kStarts = 200;
  struct Taken {
    long long nBegan;  // steady clock, ns
    long long nEnded;
    unsigned long long nValue;
    int nFrom;
  };
  const auto steadyNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<int> vecResults;
  std::vector<pid_t> vecChildren;
  for (int nChild = 0; nChild < 2; ++nChild) {
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const pid_t nPid = fork();
    ASSERT_GE(nPid, 0);
    if (nPid == 0) {
      close(go[1]);
      close(results[0]);
      char cGo = 0;
      [[maybe_unused]] const ssize_t nGo = read(go[0], &cGo, 1);  // both begin together
      std::vector<Taken> vecTaken;
      for (int n = 0; n < kStarts; ++n) {
        Taken taken{steadyNs(), 0, 0, 0};
        Generation generation;
        const bool bOk = NextGeneration(m_state.string(), generation).Ok();
        taken.nEnded = steadyNs();
        taken.nValue = bOk && generation.uncounted.Ok() ? generation.nValue : 0;
        taken.nFrom = static_cast<int>(generation.eFrom);
        vecTaken.push_back(taken);
      }
      const auto nBytes = static_cast<ssize_t>(vecTaken.size() * sizeof(Taken));
      _exit(write(results[1], vecTaken.data(), static_cast<std::size_t>(nBytes)) == nBytes ? 0 : 1);
    }
    close(results[1]);
    vecResults.push_back(results[0]);
    vecChildren.push_back(nPid);
  }
  close(go[0]);
  close(go[1]);  // go
  std::vector<Taken> vecAll;
  for (std::size_t n = 0; n < vecChildren.size(); ++n) {
    std::vector<Taken> vecTaken(kStarts);
    std::size_t nHave = 0;
    auto* pBytes = reinterpret_cast<char*>(vecTaken.data());
    for (ssize_t nRead; nHave < vecTaken.size() * sizeof(Taken) &&
                        (nRead = read(vecResults[n], pBytes + nHave,
                                      vecTaken.size() * sizeof(Taken) - nHave)) > 0;) {
      nHave += static_cast<std::size_t>(nRead);
    }
    close(vecResults[n]);
    int nStatus = 0;
    ASSERT_EQ(waitpid(vecChildren[n], &nStatus, 0), vecChildren[n]);
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    ASSERT_EQ(nHave, vecTaken.size() * sizeof(Taken));
    vecAll.insert(vecAll.end(), vecTaken.begin(), vecTaken.end());
  }
  std::set<unsigned long long> setValues;
  int nClock = 0;
  for (const Taken& taken : vecAll) {
    EXPECT_NE(taken.nValue, 0u) << "a start refused or uncounted";
    setValues.insert(taken.nValue);
    nClock += taken.nFrom == static_cast<int>(GenerationFrom::kClock) ? 1 : 0;
  }
  EXPECT_EQ(setValues.size(), vecAll.size()) << "two starts of one generation";
  EXPECT_EQ(nClock, 1) << "only the first, in a new directory";
  int nOrdered = 0;
  for (const Taken& earlier : vecAll) {
    for (const Taken& later : vecAll) {
      if (earlier.nEnded < later.nBegan) {
        ++nOrdered;
        EXPECT_LT(earlier.nValue, later.nValue);
      }
    }
  }
  EXPECT_GE(nOrdered, 2 * kStarts * (kStarts - 1) / 2) << "each process's own, at least";
  EXPECT_EQ(ReadAll(m_state / "generation"), std::to_string(*setValues.rbegin()) + "\n");
}

}  // namespace
