// The names of users and groups the records carry: read from the files of the user database
// themselves, the first line that gives a number naming it, read again when the file changes,
// and nothing taken from a file that is not one to read (a FIFO, a device, a directory).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "watch/UserNames.h"

namespace {

namespace fs = std::filesystem;
using vulfix_scan::CUserNames;

class UserNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("vulfix-user-names-" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  void Write(const fs::path& file, const std::string& strText) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << strText;
  }
  static std::string Name(const std::string* pName) { return pName != nullptr ? *pName : "(none)"; }

  fs::path m_dir;
};

// Lines as the files hold them, and lines that name no one: a comment, the old network
// services' '+' and '-', a number that is not one, a name left empty, a line cut short.
TEST_F(UserNamesTest, EachNumberIsNamedByTheFirstLineThatGivesIt) {
  const fs::path passwd = m_dir / "passwd";
  const fs::path group = m_dir / "group";
  Write(passwd,
        "root:x:0:0:root:/root:/bin/bash\n"
        "# a comment:x:5:5\n"
        "+nis:x:6:6::/:\n"
        "-other:x:7:7::/:\n"
        "odd:x:8x:8::/:\n"
        ":x:9:9::/:\n"
        "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
        "alias:x:1000:1000::/:\n"
        "big:x:4294967296:1::/:\n"
        "max:x:4294967294:1::/:\n"
        "cut:x:42");
  Write(group, "root:x:0:\nstaff:x:50:alice,bob\nwheel:x:10");
  CUserNames names(passwd.string(), group.string());
  EXPECT_EQ(Name(names.User(0)), "root");
  EXPECT_EQ(Name(names.User(1000)), "alice");
  EXPECT_EQ(Name(names.User(4294967294u)), "max");
  EXPECT_EQ(Name(names.User(42)), "cut");
  for (const unsigned nNone : {5u, 6u, 7u, 8u, 9u, 1u}) {
    EXPECT_EQ(names.User(nNone), nullptr) << nNone;
  }
  EXPECT_EQ(Name(names.Group(50)), "staff");
  EXPECT_EQ(Name(names.Group(10)), "wheel");
  EXPECT_EQ(names.Group(1000), nullptr);
}

// A user added or renamed is named so once the file has changed; one removed is no longer named.
TEST_F(UserNamesTest, AChangedFileIsReadAgain) {
  const fs::path passwd = m_dir / "passwd";
  Write(passwd, "a:x:1:1::/:\n");
  CUserNames names(passwd.string(), (m_dir / "group").string(), std::chrono::seconds(0));
  EXPECT_EQ(Name(names.User(1)), "a");
  EXPECT_EQ(names.User(2), nullptr);
  // Replaced as the tools that edit it do: a new file renamed over it.
  Write(m_dir / "passwd.new", "b:x:2:2::/:\nrenamed:x:1:1::/:\n");
  fs::rename(m_dir / "passwd.new", passwd);
  EXPECT_EQ(Name(names.User(1)), "renamed");
  EXPECT_EQ(Name(names.User(2)), "b");
  fs::remove(passwd);
  EXPECT_EQ(names.User(1), nullptr);
}

// What is not a plain file names no one, and is never waited on: a FIFO no one writes, a
// directory, a device that never ends.
TEST_F(UserNamesTest, NoNameComesFromWhatIsNotAFile) {
  const fs::path fifo = m_dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& strFile : {fifo.string(), m_dir.string(), std::string("/dev/zero")}) {
    CUserNames names(strFile, strFile);
    EXPECT_EQ(names.User(0), nullptr) << strFile;
    EXPECT_EQ(names.Group(0), nullptr) << strFile;
  }
}

}  // namespace
