// The host-side ovk facilities this project ships, against the choices their header documents.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ovkhost/OvkHost.h>

namespace {

using namespace std::string_literals;

TEST(OvkFileInfoTest, FileNameIsTheTextAfterTheLastSlash) {
  const std::vector<std::pair<std::string, std::string>> vecCases = {
      {"/etc/nginx/nginx.conf", "nginx.conf"},
      {"relative/dir/file", "file"},
      {"no-separator", "no-separator"},
      {"/trailing/", ""},
      {"/", ""},
      {"", ""},
      {"back\\slash\\is\\a\\byte", "back\\slash\\is\\a\\byte"},
      {"/a/long-file-name-beyond-the-small-string-buffer.txt",
       "long-file-name-beyond-the-small-string-buffer.txt"},
      {"/nul\0in/na\0me"s, "na\0me"s},
  };
  for (const auto& [strPath, strName] : vecCases) {
    ovk::CFileInfo info(strPath);
    EXPECT_EQ(info.fileName(), strName) << strPath;
    EXPECT_EQ(info.fileName(), strName) << "a second call gives the same name";
  }
}

TEST(OvkStringUtilTest, ContainsComparesBytesCaseSensitively) {
  EXPECT_TRUE(ovk::CStringUtil::stringContains("/srv/www/index.php", "www/index"));
  EXPECT_TRUE(ovk::CStringUtil::stringContains("/srv/www/index.php", "/srv/www/index.php"));
  EXPECT_FALSE(ovk::CStringUtil::stringContains("/srv/www/index.php", "WWW"));
  EXPECT_FALSE(ovk::CStringUtil::stringContains("/srv", "/srv/www"));
  EXPECT_TRUE(ovk::CStringUtil::stringContains("a\0b"s, "\0b"s));
  EXPECT_TRUE(ovk::CStringUtil::stringContains("anything", ""));
}

TEST(OvkMutexTest, ExcludesOtherHoldersAndWakesASleepingWaiter) {
  ovk::CMutexUtil mutex;
  std::atomic<bool> bWaiterIn{false};
  std::thread waiter;
  {
    ovk::CMutexLockUtil lock(&mutex);
    waiter = std::thread([&] {
      ovk::CMutexLockUtil inner(&mutex);  // spins, then sleeps until the release below
      bWaiterIn = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(bWaiterIn.load()) << "the waiter got in while the mutex was held";
  }
  waiter.join();
  EXPECT_TRUE(bWaiterIn.load());
}

TEST(OvkMutexTest, ScopeLockReleasesWhenAnExceptionLeaves) {
  ovk::CMutexUtil mutex;
  try {
    ovk::CMutexLockUtil lock(&mutex);
    throw std::runtime_error("leaves the scope");
  } catch (const std::runtime_error&) {
  }
  std::thread other([&] { ovk::CMutexLockUtil lock(&mutex); });  // would hang if still held
  other.join();
}

TEST(OvkMutexTest, CountsStayExactUnderContention) {
  ovk::CMutexUtil mutex;
  long nCounter = 0;
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < 8; ++t) {
    vecThreads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ovk::CMutexLockUtil lock(&mutex);
        ++nCounter;
      }
    });
  }
  for (std::thread& thread : vecThreads) {
    thread.join();
  }
  EXPECT_EQ(nCounter, 8 * 20000);
}

}  // namespace
