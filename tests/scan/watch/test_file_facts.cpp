// What a file is, taken from the descriptor of its entry, and what a change to it changes of its
// facts; the digests of what files hold, made on the pool's threads, against sha256sum's, and
// every reason a digest cannot be had. The files are real, changed as the tools users run change
// them.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "SeededRuns.h"
#include "watch/FileFacts.h"
#include "watch/HashPool.h"

namespace {

namespace fs = std::filesystem;
using vulfix_scan::CHashPool;
using vulfix_scan::FileFacts;
using vulfix_scan::HashJob;
using vulfix_scan::HashResult;

class FileFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char szDir[] = "/tmp/vulfix-facts.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    m_dir = szDir;
    m_nDir = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(m_nDir, 0);
  }
  void TearDown() override {
    close(m_nDir);
    fs::remove_all(m_dir);
  }
  static void Write(const fs::path& file, const std::string& strText,
                    std::ios::openmode nMode = std::ios::trunc) {
    std::ofstream(file, std::ios::binary | nMode) << strText;
  }
  // The entry `strName` opened as the watch opens it; -1 on failure.
  int Open(const std::string& strName) const {
    int nFd = -1;
    return vulfix_scan::OpenEntry(m_nDir, strName.c_str(), nFd).Ok() ? nFd : -1;
  }
  FileFacts Facts(const std::string& strName) const {
    const int nFd = Open(strName);
    FileFacts facts;
    EXPECT_GE(nFd, 0) << strName;
    EXPECT_TRUE(vulfix_scan::TakeFacts(nFd, facts).Ok()) << strName;
    close(nFd);
    return facts;
  }
  // sha256sum's digest of `file`.
  static std::string Sha256Sum(const fs::path& file) {
    std::string strDigest;
    if (FILE* pPipe = popen(("sha256sum < '" + file.string() + "'").c_str(), "r")) {
      char szDigest[65] = {};
      if (std::fread(szDigest, 1, 64, pPipe) == 64) {
        strDigest = szDigest;
      }
      pclose(pPipe);
    }
    return strDigest;
  }

  fs::path m_dir;
  int m_nDir = -1;
};

// Every kind of entry: its facts are those lstat gives, a link's its own (never its target's),
// and none of them is opened for reading (a FIFO no one writes is not waited on).
TEST_F(FileFactsTest, EachKindOfEntryIsWhatLstatSays) {
  Write(m_dir / "file", "12345");
  fs::create_directory(m_dir / "dir");
  fs::create_symlink("/nowhere", m_dir / "link");
  ASSERT_EQ(mkfifo((m_dir / "fifo").c_str(), 0640), 0);
  const int nSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (m_dir / "socket").c_str());
  ASSERT_EQ(bind(nSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const bool bDevice = mknod((m_dir / "char").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  const std::map<std::string, std::string> kinds = {{"file", "file"},     {"dir", "dir"},
                                                    {"link", "symlink"},  {"fifo", "fifo"},
                                                    {"socket", "socket"}, {"char", "char"}};
  for (const auto& [strName, strType] : kinds) {
    if (strName == "char" && !bDevice) {
      continue;  // making a device takes root
    }
    struct stat info {};
    ASSERT_EQ(lstat((m_dir / strName).c_str(), &info), 0) << strName;
    const FileFacts facts = Facts(strName);
    EXPECT_STREQ(vulfix_scan::FileTypeName(facts.nMode), strType.c_str()) << strName;
    EXPECT_EQ(facts.nMode, info.st_mode) << strName;
    EXPECT_EQ(facts.nInode, info.st_ino) << strName;
    EXPECT_EQ(facts.nDevice, info.st_dev) << strName;
    EXPECT_EQ(facts.nSize, info.st_size) << strName;
    EXPECT_EQ(facts.nUid, info.st_uid) << strName;
    EXPECT_EQ(facts.nGid, info.st_gid) << strName;
    EXPECT_EQ(facts.nLinks, info.st_nlink) << strName;
    EXPECT_EQ(facts.mtime.tv_nsec, info.st_mtim.tv_nsec) << strName;
    EXPECT_EQ(facts.ctime.tv_sec, info.st_ctim.tv_sec) << strName;
  }
  close(nSocket);
  int nFd = -1;
  EXPECT_EQ(vulfix_scan::OpenEntry(m_nDir, "none", nFd).Errno(), ENOENT);
}

// Each change a user makes to a file, and what it changes of its facts: content (a write that
// keeps the size, an append, a truncation), attributes (mode, owner, an extended attribute, a
// hard link made or removed), or the file itself (another renamed over it).
TEST_F(FileFactsTest, EachChangeToAFileChangesWhatItShould) {
  using vulfix_scan::kFactAttributes;
  using vulfix_scan::kFactContent;
  using vulfix_scan::kFactReplaced;
  const fs::path file = m_dir / "f";
  struct Case {
    const char* pszWhat;
    std::function<bool()> change;  // false: not possible here (skipped)
    unsigned nExpected;
  };
  const std::vector<Case> vecCases = {
      {"write, same size", [&] { return Write(file, "XXXX"), true; }, kFactContent},
      {"append", [&] { return Write(file, "more", std::ios::app), true; }, kFactContent},
      {"truncate", [&] { return truncate(file.c_str(), 1) == 0; }, kFactContent},
      {"chmod", [&] { return chmod(file.c_str(), 0600) == 0; }, kFactAttributes},
      {"chown", [&] { return geteuid() == 0 && chown(file.c_str(), 65534, 65534) == 0; },
       kFactAttributes},
      {"setxattr", [&] { return setxattr(file.c_str(), "user.vulfix", "1", 1, 0) == 0; },
       kFactAttributes},
      {"hard link", [&] { return link(file.c_str(), (m_dir / "second").c_str()) == 0; },
       kFactAttributes},
      {"hard link removed", [&] { return unlink((m_dir / "second").c_str()) == 0; },
       kFactAttributes},
      {"renamed over",
       [&] {
         // Kept under another name, so that its inode cannot be the new file's.
         Write(m_dir / "new", "data");
         return link(file.c_str(), (m_dir / "kept").c_str()) == 0 &&
                rename((m_dir / "new").c_str(), file.c_str()) == 0;
       },
       kFactReplaced | kFactAttributes},
      {"nothing", [] { return true; }, vulfix_scan::kFactsSame},
  };
  Write(file, "data");
  for (const Case& one : vecCases) {
    const FileFacts before = Facts("f");
    if (!one.change()) {
      std::printf("skipped: %s (not possible here)\n", one.pszWhat);
      continue;
    }
    const FileFacts after = Facts("f");
    EXPECT_EQ(vulfix_scan::FactChanges(before, after) & ~kFactContent & ~kFactAttributes,
              one.nExpected & kFactReplaced)
        << one.pszWhat;
    if ((one.nExpected & kFactReplaced) == 0) {
      EXPECT_EQ(vulfix_scan::FactChanges(before, after), one.nExpected) << one.pszWhat;
    }
  }
}

// The facts in the records: the types and names as the records carry them, the times to the
// nanosecond.
TEST_F(FileFactsTest, TheRecordsFieldsSayTheFacts) {
  FileFacts facts;
  facts.nMode = S_IFREG | 04755;
  facts.nSize = 12;
  facts.nInode = 99;
  facts.nDevice = 2049;
  facts.nLinks = 2;
  facts.mtime = {1700000000, 5};
  facts.ctime = {0, 999999999};
  vulfix_scan::CUserNames names((m_dir / "passwd").string(), (m_dir / "group").string());
  Write(m_dir / "passwd", "root:x:0:0::/:\n");
  Write(m_dir / "group", "");
  std::string strOut;
  vulfix_scan::AppendFactsJson(strOut, facts, names, ",\"extra\":1");
  EXPECT_EQ(strOut,
            ",\"file\":{\"type\":\"file\",\"size\":12,\"mtime\":\"2023-11-14T22:13:20.000000005Z\","
            "\"ctime\":\"1970-01-01T00:00:00.999999999Z\",\"inode\":99,\"device\":2049,"
            "\"links\":2,\"mode\":\"4755\",\"uid\":0,\"owner\":\"root\",\"gid\":0,\"extra\":1}");
  strOut.clear();
  vulfix_scan::AppendFactsEcs(strOut, facts, names);
  EXPECT_EQ(strOut,
            ",\"type\":\"file\",\"size\":12,\"mtime\":\"2023-11-14T22:13:20.000Z\","
            "\"ctime\":\"1970-01-01T00:00:00.999Z\",\"inode\":\"99\",\"device\":\"2049\","
            "\"mode\":\"4755\",\"uid\":\"0\",\"owner\":\"root\",\"gid\":\"0\"");
}

// Digests of files of seeded sizes about the block's and the read's bounds equal sha256sum's;
// a file of the cap's size is hashed, one past it is not.
TEST_F(FileFactsTest, DigestsAreSha256sumsUpToTheCap) {
  std::mt19937 random(46);
  std::vector<std::size_t> vecSizes = {0, 1, 55, 56, 63, 64, 65, 1 << 18, (1 << 18) + 1};
  const int nSeeds = vulfix_testkit::SeededRuns(8);
  for (int n = 0; n < nSeeds; ++n) {
    vecSizes.push_back(random() % (3u << 20));
  }
  for (const std::size_t nSize : vecSizes) {
    std::string strData(nSize, '\0');
    for (char& c : strData) {
      c = static_cast<char>(random());
    }
    Write(m_dir / "f", strData);
    const int nFd = Open("f");
    const HashResult hashed = CHashPool::Hash(nFd, nSize);
    const HashResult over = CHashPool::Hash(nFd, nSize == 0 ? 0 : nSize - 1);
    close(nFd);
    EXPECT_EQ(hashed.strSha256, Sha256Sum(m_dir / "f")) << nSize;
    EXPECT_EQ(hashed.nBytes, nSize);
    if (nSize > 0) {
      EXPECT_STREQ(over.pszWhy, "size") << nSize;
      EXPECT_TRUE(over.strSha256.empty());
    }
  }
}

// A file written after its facts were taken is not hashed: the digest would be of another state
// of it than the facts its record tells.
TEST_F(FileFactsTest, AFileWrittenSinceItsFactsWereTakenIsChanged) {
  Write(m_dir / "f", "first");
  const int nFd = Open("f");
  struct stat info {};
  ASSERT_EQ(fstat(nFd, &info), 0);
  vulfix_scan::HashJob expect;
  expect.bExpect = true;
  expect.nSize = info.st_size;
  expect.nMtimeSeconds = info.st_mtim.tv_sec;
  expect.nMtimeNanoseconds = info.st_mtim.tv_nsec;
  EXPECT_EQ(CHashPool::Hash(nFd, 100, &expect).strSha256, Sha256Sum(m_dir / "f"));
  std::ofstream(m_dir / "f", std::ios::app) << " and more";
  const HashResult hashed = CHashPool::Hash(nFd, 100, &expect);
  close(nFd);
  EXPECT_TRUE(hashed.strSha256.empty());
  EXPECT_STREQ(hashed.pszWhy, "changed");
}

// What is hashed is the file the entry was opened on, whatever is renamed over its path after;
// what is not a plain file is never read, and says so.
TEST_F(FileFactsTest, TheFileOpenedIsTheOneHashedAndOnlyAPlainFile) {
  Write(m_dir / "f", "first");
  const std::string strFirst = Sha256Sum(m_dir / "f");
  const int nFd = Open("f");
  Write(m_dir / "g", "second");
  fs::rename(m_dir / "g", m_dir / "f");
  const HashResult hashed = CHashPool::Hash(nFd, 100);
  close(nFd);
  EXPECT_EQ(hashed.strSha256, strFirst);
  ASSERT_EQ(mkfifo((m_dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(m_dir / "dir");
  fs::create_symlink("f", m_dir / "link");
  for (const char* pszName : {"fifo", "dir", "link"}) {
    const int nEntry = Open(pszName);
    const HashResult refused = CHashPool::Hash(nEntry, 100);
    close(nEntry);
    EXPECT_STREQ(refused.pszWhy, "type") << pszName;
  }
}

// The pool: every file handed over answered once, by its ticket; those handed over while the
// queue is full refused at once as busy, never waited for; the loop woken by its descriptor;
// at its end, the files still waiting closed.
TEST_F(FileFactsTest, ConcurrencyThePoolAnswersEveryFileOnceAndRefusesWhatItHasNoRoomFor) {
  std::string strData(8 << 20, 'x');
  Write(m_dir / "big", strData);
  const std::string strDigest = Sha256Sum(m_dir / "big");
  const auto openFds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto nFdsBefore = openFds();
  {
    CHashPool pool(1, 2, 16 << 20);
    ASSERT_GE(pool.Fd(), 0);
    constexpr unsigned long long kFiles = 40;
    std::size_t nRefused = 0;
    for (unsigned long long nTicket = 1; nTicket <= kFiles; ++nTicket) {
      nRefused += pool.Submit({nTicket, Open("big")}) ? 0u : 1u;
    }
    // Hashing 8 MiB takes milliseconds; handing 40 over, microseconds: the queue of 2 is full.
    EXPECT_GE(nRefused, 1u);
    std::map<unsigned long long, HashResult> answers;
    while (answers.size() < kFiles) {
      pollfd ready{pool.Fd(), POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, 60000), 1) << "no answer";
      std::vector<HashResult> vecDone;
      pool.Take(vecDone);
      for (HashResult& result : vecDone) {
        EXPECT_TRUE(answers.emplace(result.nTicket, result).second) << result.nTicket;
      }
    }
    std::size_t nBusy = 0;
    for (const auto& [nTicket, result] : answers) {
      if (result.pszWhy != nullptr) {
        EXPECT_STREQ(result.pszWhy, "busy") << nTicket;
        ++nBusy;
      } else {
        EXPECT_EQ(result.strSha256, strDigest) << nTicket;
      }
    }
    EXPECT_EQ(nBusy, nRefused);
    EXPECT_EQ(pool.Pending(), 0u);
    for (unsigned long long nTicket = 1; nTicket <= 3; ++nTicket) {
      pool.Submit({nTicket, Open("big")});  // left waiting at the end
    }
  }
  EXPECT_EQ(openFds(), nFdsBefore);
}

}  // namespace
