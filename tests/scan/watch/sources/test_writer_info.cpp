// Who wrote a file, as fanotify names the process: read from the process's own directory in
// /proc, known only while the process is still the one the event named, said not known with why
// otherwise. The processes are real children of the test, in every state a writer can be in
// when its event is read.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "watch/sources/WriterInfo.h"

namespace {

using vulfix_scan::Writer;
using vulfix_scan::WriterOf;

// The number in /proc/self/`pszName` (loginuid, sessionid).
unsigned long long OwnNumber(const char* pszName) {
  std::ifstream file(std::string("/proc/self/") + pszName);
  unsigned long long nValue = Writer::kUnset;
  file >> nValue;
  return nValue;
}

// A child that first runs `prepare` (which says whether it did what it was to), then tells the
// test so through a pipe and waits until the test lets it end; ended and reaped by its
// destructor. Its pidfd is taken while it runs.
class CChild {
 public:
  template <typename Prepare>
  explicit CChild(Prepare prepare) {
    int toParent[2];
    int toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0) {
      return;
    }
    m_nPid = fork();
    if (m_nPid == 0) {
      close(toParent[0]);
      close(toChild[1]);
      const char c = prepare() ? 'y' : 'n';
      (void)!write(toParent[1], &c, 1);
      char cEnd;
      (void)!read(toChild[0], &cEnd, 1);
      _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    m_nRelease = toChild[1];
    char c = 'n';
    m_bPrepared = read(toParent[0], &c, 1) == 1 && c == 'y';
    close(toParent[0]);
    m_nPidFd = static_cast<int>(syscall(SYS_pidfd_open, m_nPid, 0));
  }
  ~CChild() { End(); }
  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;

  // Lets it end, and reaps it: its pid is free to be given again.
  void End() {
    if (m_nRelease >= 0) {
      close(m_nRelease);
      m_nRelease = -1;
    }
    if (m_nPid > 0) {
      int nStatus = 0;
      waitpid(m_nPid, &nStatus, 0);
      m_nPid = -m_nPid;  // kept, for the test to ask about it
    }
  }
  int Pid() const { return m_nPid > 0 ? m_nPid : -m_nPid; }
  int PidFd() const { return m_nPidFd; }
  bool Prepared() const { return m_bPrepared; }
  void ClosePidFd() {
    if (m_nPidFd >= 0) {
      close(m_nPidFd);
      m_nPidFd = -1;
    }
  }

 private:
  int m_nPid = -1;
  int m_nPidFd = -1;
  int m_nRelease = -1;
  bool m_bPrepared = false;
};

// A writer still running is named: its effective user and group, its login and session as the
// kernel keeps them for it (inherited from the test), its program.
TEST(WriterInfoTest, ARunningWriterIsNamedFromItsOwnProcessDirectory) {
  CChild child([] { return true; });
  ASSERT_TRUE(child.Prepared());
  ASSERT_GE(child.PidFd(), 0) << std::strerror(errno);
  for (const int nPidFd : {child.PidFd(), vulfix_scan::kNoPidFd}) {
    const Writer writer = WriterOf(child.Pid(), nPidFd);
    EXPECT_TRUE(writer.bKnown) << writer.pszUnknown;
    EXPECT_EQ(writer.nPid, child.Pid());
    EXPECT_EQ(writer.nUid, geteuid());
    EXPECT_EQ(writer.nGid, getegid());
    EXPECT_EQ(writer.nLoginUid, OwnNumber("loginuid"));
    EXPECT_EQ(writer.nSession, OwnNumber("sessionid"));
    EXPECT_EQ(writer.strExe, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(writer.pszUnknown, nullptr);
  }
}

// A writer that became another user (as su or a daemon dropping its rights does) is named by
// the user its writes are made as, and its login uid stays the one it logged in with; one that
// logged in itself (its login uid set, which takes root and the kernel's audit) is named by it.
TEST(WriterInfoTest, AWriterIsItsEffectiveUserAndKeepsItsLogin) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "changing a child's user needs root";
  }
  CChild dropped(
      [] { return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0; });
  ASSERT_TRUE(dropped.Prepared());
  const Writer writer = WriterOf(dropped.Pid(), dropped.PidFd());
  EXPECT_TRUE(writer.bKnown) << writer.pszUnknown;
  EXPECT_EQ(writer.nUid, 65534u);
  EXPECT_EQ(writer.nGid, 65534u);
  EXPECT_EQ(writer.nLoginUid, OwnNumber("loginuid"));

  CChild loggedIn([] {
    const int nFd = open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    const bool bSet = nFd >= 0 && write(nFd, "4321", 4) == 4;
    if (nFd >= 0) {
      close(nFd);
    }
    return bSet;
  });
  if (!loggedIn.Prepared()) {
    GTEST_SKIP() << "this kernel keeps no login uid (no audit), or refuses to set one";
  }
  const Writer login = WriterOf(loggedIn.Pid(), loggedIn.PidFd());
  EXPECT_TRUE(login.bKnown) << login.pszUnknown;
  EXPECT_EQ(login.nLoginUid, 4321u);
  EXPECT_NE(login.nSession, Writer::kUnset);  // a login uid set opens a session
}

// A writer that had ended before its event was read is not named, whatever now runs under its
// pid: told by the kernel (no pidfd could be made), by its pidfd, or by no process under the
// pid when there is no pidfd to ask.
TEST(WriterInfoTest, AWriterThatEndedIsNeverNamed) {
  {
    const Writer writer = WriterOf(getpid(), FAN_NOPIDFD);  // a pid that runs: the kernel's word
    EXPECT_FALSE(writer.bKnown);
    EXPECT_STREQ(writer.pszUnknown, "ended");
    EXPECT_EQ(writer.nPid, getpid());
  }
  CChild child([] { return true; });
  ASSERT_TRUE(child.Prepared());
  child.End();
  for (const int nPidFd : {child.PidFd(), vulfix_scan::kNoPidFd}) {
    const Writer writer = WriterOf(child.Pid(), nPidFd);
    EXPECT_FALSE(writer.bKnown);
    EXPECT_STREQ(writer.pszUnknown, "ended");
    EXPECT_EQ(writer.nUid, 0u);
    EXPECT_TRUE(writer.strExe.empty());
    EXPECT_EQ(writer.nLoginUid, Writer::kUnset);
  }
  child.ClosePidFd();
}

// The pidfd is the writer's, the pid another's: a process that ended and whose pid runs
// something else now (here: this test, whose pid the pidfd of an ended child is paired with) is
// not taken for the writer.
TEST(WriterInfoTest, AnotherProcessUnderTheWritersPidIsNotTheWriter) {
  CChild child([] { return true; });
  ASSERT_TRUE(child.Prepared());
  const int nPidFd = child.PidFd();
  child.End();
  const Writer writer = WriterOf(getpid(), nPidFd);
  EXPECT_FALSE(writer.bKnown);
  EXPECT_STREQ(writer.pszUnknown, "ended");
  EXPECT_TRUE(writer.strExe.empty());
  child.ClosePidFd();
}

}  // namespace
