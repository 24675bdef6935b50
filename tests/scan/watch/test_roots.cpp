// The watch's roots on their own: what is refused at the start and how it is said, the numbers
// the walks give them, and the count of those left as they go.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "watch/Roots.h"

namespace fs = std::filesystem;

namespace {

class RootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strTemplate = (fs::temp_directory_path() / "vulfix-roots.XXXXXX").string();
    ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
    m_dir = strTemplate;
    fs::create_directories(m_dir / "a");
    fs::create_directories(m_dir / "b");
    std::ofstream(m_dir / "file") << "x";
  }
  void TearDown() override { fs::remove_all(m_dir); }

  fs::path m_dir;
};

// A root that is missing, or a file whose directory is, is refused at the start, in words that
// follow its name and say that it is a root and what would mend it; the first refused is the one
// said. A file that is there is a root.
TEST_F(RootsTest, AMissingRootIsRefusedAtTheStart) {
  struct Case {
    std::vector<std::string> vecPaths;
    std::string strWhy;
    int nErrno;
  };
  const std::string strMissing = (m_dir / "missing").string();
  const std::string strFile = (m_dir / "file").string();
  const std::string strMend =
      "): make it, or mount what belongs there first, or leave it out of the roots "
      "(VULFIX_ROOTS, under a unit)";
  const Case cases[] = {
      {{strMissing},
       strMissing + ": a root to watch, not there (No such file or directory" + strMend,
       ENOENT},
      // A file on the way to it, where a folder was meant.
      {{(m_dir / "a").string(), strFile + "/sub"},
       strFile + "/sub: a root to watch, not there (Not a directory" + strMend,
       ENOTDIR},
      {{(m_dir / "a").string(), strFile}, "", 0},
      {{strFile, strMissing},
       strMissing + ": a root to watch, not there (No such file or directory" + strMend,
       ENOENT},
  };
  for (const Case& test : cases) {
    vulfix_scan::Options options;
    options.vecPaths = test.vecPaths;
    vulfix_scan::CRoots roots;
    const vulfix_scan::Status opened = roots.Open(options);
    EXPECT_EQ(opened.Why(), test.strWhy);
    EXPECT_EQ(opened.Errno(), test.nErrno) << test.strWhy;
  }
}

// A file given as a root is watched through its directory: the way keeps the directory's
// identity (what must lead where it did), and the file's name in it; relative, its directory is
// the working one.
TEST_F(RootsTest, AFileRootIsWatchedThroughItsDirectory) {
  const struct {
    std::string strRoot;
    std::string strDirectory;
    std::string strName;
  } kCases[] = {
      {(m_dir / "file").string(), m_dir.string(), "file"},
      {"file", ".", "file"},
  };
  const fs::path here = fs::current_path();
  fs::current_path(m_dir);
  for (const auto& test : kCases) {
    vulfix_scan::Options options;
    options.vecPaths = {test.strRoot};
    vulfix_scan::CRoots roots;
    const vulfix_scan::Status opened = roots.Open(options);
    ASSERT_TRUE(opened.Ok()) << opened.Why();
    ASSERT_EQ(roots.Ways().size(), 1u);
    const vulfix_scan::CRoots::Way& way = roots.Ways()[0];
    EXPECT_TRUE(way.bFile);
    EXPECT_EQ(way.strDirectory, test.strDirectory);
    EXPECT_EQ(way.strName, test.strName);
    struct stat info {};
    ASSERT_EQ(stat(m_dir.c_str(), &info), 0);
    EXPECT_EQ(way.nDevice, info.st_dev);
    EXPECT_EQ(way.nInode, info.st_ino);
    EXPECT_EQ(roots.Paths(), options.vecPaths);
  }
  fs::current_path(here);
}

// Each root keeps the directory it led to at the start, and its path as the mount table names it;
// -a makes a relative one absolute.
TEST_F(RootsTest, EachRootKeepsWhereItLed) {
  vulfix_scan::Options options;
  options.vecPaths = {(m_dir / "a").string(), (m_dir / "b" / ".." / "a").string()};
  vulfix_scan::CRoots roots;
  ASSERT_TRUE(roots.Open(options).Ok());
  ASSERT_EQ(roots.Ways().size(), 2u);
  struct stat info {};
  ASSERT_EQ(stat((m_dir / "a").c_str(), &info), 0);
  for (const vulfix_scan::CRoots::Way& way : roots.Ways()) {
    EXPECT_EQ(way.nDevice, info.st_dev) << way.strRoot;
    EXPECT_EQ(way.nInode, info.st_ino) << way.strRoot;
    EXPECT_EQ(way.strCanonical, fs::canonical(m_dir / "a").string()) << way.strRoot;
  }
  EXPECT_EQ(roots.Paths(), options.vecPaths);

  const fs::path here = fs::current_path();
  fs::current_path(m_dir);
  vulfix_scan::Options relative;
  relative.vecPaths = {"b"};
  relative.bAbsolute = true;
  vulfix_scan::CRoots absolute;
  const vulfix_scan::Status opened = absolute.Open(relative);
  fs::current_path(here);
  ASSERT_TRUE(opened.Ok()) << opened.Why();
  ASSERT_EQ(absolute.Paths().size(), 1u);
  EXPECT_EQ(fs::path(absolute.Paths()[0]), fs::absolute(m_dir / "b").lexically_normal());
}

// The walks number the roots as they first walk them; each is gone once, and the last one gone
// leaves none, which only a count of them makes known.
TEST_F(RootsTest, RootsAreNumberedAndLeaveOneByOne) {
  const vulfix_scan::CRoleTaken loop(vulfix_scan::g_loopThread);  // as the watch's loop
  vulfix_scan::Options options;
  options.vecPaths = {(m_dir / "a").string(), (m_dir / "b").string()};
  vulfix_scan::CRoots roots;
  ASSERT_TRUE(roots.Open(options).Ok());
  EXPECT_EQ(roots.Number(options.vecPaths[1]), 0u);
  EXPECT_EQ(roots.Number(options.vecPaths[0]), 1u);
  EXPECT_EQ(roots.Number(options.vecPaths[1]), 0u);
  EXPECT_EQ(roots.Walked(1), options.vecPaths[0]);
  roots.Counted();
  EXPECT_FALSE(roots.IsGone(0));
  EXPECT_TRUE(roots.MarkGone(0));
  EXPECT_FALSE(roots.MarkGone(0));  // told by its watch and by its way: once
  EXPECT_TRUE(roots.IsGone(0));
  EXPECT_FALSE(roots.IsGone(5));
  EXPECT_FALSE(roots.Leave());
  EXPECT_FALSE(roots.NoneLeft());
  EXPECT_TRUE(roots.MarkGone(1));
  EXPECT_TRUE(roots.Leave());
  EXPECT_TRUE(roots.NoneLeft());
}

}  // namespace
