// The watch of the way to a path on its own: a change of the name it waits for, or of a link on
// the way, is told; a change of another name in the same folder is not.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "watch/WayWatch.h"

namespace fs = std::filesystem;

namespace {

class WayWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strTemplate = (fs::temp_directory_path() / "vulfix-ways.XXXXXX").string();
    ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
    m_dir = strTemplate;
    fs::create_directories(m_dir / "one");
    fs::create_directories(m_dir / "two");
    std::ofstream(m_dir / "one" / "doc.json") << "{}";
    std::ofstream(m_dir / "two" / "doc.json") << "{}";
    fs::create_directory_symlink("one", m_dir / "current");
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Watches the way to `strPath`; says any folder that cannot be watched.
  void WatchWay(vulfix_scan::CWayWatch& ways, const std::string& strPath) {
    ways.Watch({strPath}, [](const std::string& strFolder, const vulfix_scan::Status& why) {
      ADD_FAILURE() << strFolder << ": " << why.Why();
    });
    ASSERT_GE(ways.Fd(), 0);
  }
  // Does `change`, waits for the kernel to tell of it, and returns what the watch makes of it.
  static bool Changed(vulfix_scan::CWayWatch& ways, const std::function<void()>& change) {
    change();
    pollfd ready{ways.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 10000), 1) << "no event came";
    return ways.ReadChanged();
  }

  fs::path m_dir;
};

TEST_F(WayWatchTest, TheNameOnTheWayIsToldAndOthersAreNot) {
  struct Step {
    const char* pszWhat;
    std::function<void(const fs::path&)> change;
    bool bChanged;
  };
  const Step steps[] = {
      {"another file beside it", [](const fs::path& dir) { std::ofstream(dir / "one" / "x") << 1; },
       false},
      {"the document rewritten in place",
       [](const fs::path& dir) { std::ofstream(dir / "one" / "doc.json") << "{\"a\":\"b\"}"; },
       true},
      {"the document replaced by a rename",
       [](const fs::path& dir) {
         std::ofstream(dir / "one" / "doc.new") << "{}";
         fs::rename(dir / "one" / "doc.new", dir / "one" / "doc.json");
       },
       true},
      {"the link on the way swapped",
       [](const fs::path& dir) {
         fs::create_directory_symlink("two", dir / "current.new");
         fs::rename(dir / "current.new", dir / "current");
       },
       true},
  };
  vulfix_scan::CWayWatch ways;
  for (const Step& step : steps) {
    // Afresh each time, as the loop watches the way again after a change.
    WatchWay(ways, (m_dir / "current" / "doc.json").string());
    EXPECT_EQ(Changed(ways, [&] { step.change(m_dir); }), step.bChanged) << step.pszWhat;
  }
}

// A document that is not there yet is waited for in its folder: its making is told.
TEST_F(WayWatchTest, AMissingDocumentIsWaitedFor) {
  vulfix_scan::CWayWatch ways;
  WatchWay(ways, (m_dir / "one" / "later.json").string());
  EXPECT_TRUE(Changed(ways, [&] { std::ofstream(m_dir / "one" / "later.json") << "{}"; }));
}

}  // namespace
