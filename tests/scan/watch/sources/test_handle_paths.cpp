// Directories opened again by their handles, as the fanotify source does to remove their marks:
// one still there is opened, one removed is told gone, and a failure that is not the directory's
// going (no descriptor left, a text that is no key) says why in its own words.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Status.h"
#include "watch/sources/HandlePaths.h"

namespace {

namespace fs = std::filesystem;
using vulfix_scan::FileSystemMounts;
using vulfix_scan::Gone;
using vulfix_scan::OpenByKey;
using vulfix_scan::Status;

class HandlePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strTemplate = (fs::temp_directory_path() / "vulfix-handles.XXXXXX").string();
    ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
    m_dir = strTemplate;
    fs::create_directories(m_dir / "kept");
    fs::create_directories(m_dir / "removed");
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // The key of the directory at `path`, and in `fileSystems` its file system, by the top of the
  // mount it lies on.
  static std::string KeyOf(const fs::path& path, FileSystemMounts& fileSystems) {
    const int nFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(nFd, 0) << path;
    std::string strKey;
    const Status keyed = vulfix_scan::KeyOfDirectory(nFd, strKey);
    EXPECT_TRUE(keyed.Ok()) << keyed.Why();
    vulfix_scan::MountTop top;
    const Status topped = vulfix_scan::TopOfMount(nFd, vulfix_scan::MountIdOf(nFd), top);
    EXPECT_TRUE(topped.Ok()) << topped.Why();
    close(nFd);
    if (keyed.Ok() && topped.Ok()) {
      fileSystems[strKey.substr(0, sizeof(fsid_t))] = {top};
    }
    return strKey;
  }

  fs::path m_dir;
};

TEST_F(HandlePathsTest, ADirectoryStillThereIsOpenedAndOneRemovedIsToldGone) {
  FileSystemMounts fileSystems;
  const std::string strKept = KeyOf(m_dir / "kept", fileSystems);
  const std::string strRemoved = KeyOf(m_dir / "removed", fileSystems);
  ASSERT_FALSE(strKept.empty());
  int nFd = -1;
  const Status opened = OpenByKey(strKept, fileSystems, nFd);
  if (opened.Errno() == EPERM) {
    GTEST_SKIP() << "no CAP_DAC_READ_SEARCH to open handles by";
  }
  ASSERT_TRUE(opened.Ok()) << opened.Why();
  struct stat got {};
  struct stat want {};
  ASSERT_EQ(fstat(nFd, &got), 0);
  ASSERT_EQ(stat((m_dir / "kept").c_str(), &want), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);
  EXPECT_EQ(got.st_dev, want.st_dev);
  close(nFd);

  fs::remove(m_dir / "removed");
  nFd = 123;
  const Status gone = OpenByKey(strRemoved, fileSystems, nFd);
  EXPECT_FALSE(gone.Ok());
  EXPECT_TRUE(Gone(gone)) << gone.Why();
  EXPECT_EQ(nFd, -1);
}

// What is no longer there to open it through is the directory's going too; a text that is no
// key, and a process without a descriptor to spare, are failures of their own.
TEST_F(HandlePathsTest, AFailureSaysWhetherTheDirectoryIsGone) {
  FileSystemMounts fileSystems;
  const std::string strKey = KeyOf(m_dir / "kept", fileSystems);
  ASSERT_FALSE(strKey.empty());
  const FileSystemMounts unmounted = {
      {strKey.substr(0, sizeof(fsid_t)), {{(m_dir / "no such mount").string(), 1}}}};
  const FileSystemMounts remounted = {
      {strKey.substr(0, sizeof(fsid_t)), {{m_dir.string(), ~std::uint64_t{0}}}}};
  const struct {
    const char* pszCase;
    std::string strKey;
    const FileSystemMounts* pFileSystems;
    int nErrno;
    bool bGone;
  } cases[] = {
      {"its file system no longer marked", strKey, nullptr, ESTALE, true},
      {"its only mount unmounted", strKey, &unmounted, ESTALE, true},
      {"another mount in its mount's place", strKey, &remounted, ESTALE, true},
      {"too short for a key", strKey.substr(0, 3), &fileSystems, EINVAL, false},
      {"a handle longer than any", strKey + std::string(200, 'x'), &fileSystems, EINVAL, false},
  };
  const FileSystemMounts none;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.pszCase);
    int nFd = 123;
    const Status opened =
        OpenByKey(test.strKey, test.pFileSystems != nullptr ? *test.pFileSystems : none, nFd);
    EXPECT_EQ(opened.Errno(), test.nErrno) << opened.Why();
    EXPECT_EQ(Gone(opened), test.bGone);
    EXPECT_FALSE(opened.Why().empty());
    EXPECT_EQ(nFd, -1);
  }

  // Every descriptor taken: the mount cannot be opened, and that is no directory's going.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> vecTaken;
  for (int nFd = dup(STDERR_FILENO); nFd >= 0; nFd = dup(STDERR_FILENO)) {
    vecTaken.push_back(nFd);
  }
  int nFd = 123;
  const Status opened = OpenByKey(strKey, fileSystems, nFd);
  for (const int nTaken : vecTaken) {
    close(nTaken);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(opened.Errno(), EMFILE) << opened.Why();
  EXPECT_FALSE(Gone(opened));
  EXPECT_EQ(nFd, -1);
}

// An ignore mark the kernel refuses stops the ignoring: silently where the kernel has none to
// give (EINVAL: no fanotify group of 6.0 or later), said once otherwise, here a group that is no
// descriptor at all.
TEST_F(HandlePathsTest, AnIgnoreMarkRefusedStopsTheIgnoringAndIsSaidOnce) {
  const int nNotAGroup = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(nNotAGroup, 0);
  const struct {
    const char* pszCase;
    int nGroup;
    int nErrno;  // what TakeFailure() tells, 0 for nothing
  } cases[] = {
      {"no ignore marks to give", nNotAGroup, 0},
      {"no group", -1, EBADF},
  };
  FileSystemMounts fileSystems;
  const std::string strKey = KeyOf(m_dir / "kept", fileSystems);
  ASSERT_FALSE(strKey.empty());
  const int nFd = open((m_dir / "kept").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(nFd, 0);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.pszCase);
    std::atomic<std::size_t> nCount{0};
    vulfix_scan::CKnownDirectories known;
    vulfix_scan::CIgnoreMarks marks(test.nGroup, FAN_CLOSE_WRITE, nCount);
    marks.Add(nFd, strKey, fileSystems, known);
    const Status failure = marks.TakeFailure();
    EXPECT_EQ(failure.Errno(), test.nErrno) << failure.Why();
    if (test.nErrno != 0) {
      EXPECT_NE(failure.Why().find("cannot ignore the events of directories"), std::string::npos)
          << failure.Why();
    }
    EXPECT_EQ(nCount.load(), 0u);
    marks.Add(nFd, strKey + "x", fileSystems, known);  // not tried again: nothing more to tell
    EXPECT_TRUE(marks.TakeFailure().Ok());
  }
  close(nFd);
  close(nNotAGroup);
}

}  // namespace
