// The host-side ovk facilities this project ships, against the choices their header documents.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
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
  // The first byte found where the rest differs, then again where it does not; the first byte
  // found only too late; never found.
  EXPECT_TRUE(ovk::CStringUtil::stringContains("/a/x/a/y", "/a/y"));
  EXPECT_FALSE(ovk::CStringUtil::stringContains("x/a/x/b", "/b/"));
  EXPECT_FALSE(ovk::CStringUtil::stringContains("/srv/w", "/x"));
  EXPECT_FALSE(ovk::CStringUtil::stringContains("/srv/www", "qq"));
}

// The scheduler state of thread `nTid` of this process, as /proc shows it ('R', 'S', ...).
char ThreadState(pid_t nTid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(nTid) + "/stat");
  std::string strStat((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::string::size_type nClose = strStat.rfind(')');  // the name may hold anything
  return nClose != std::string::npos && nClose + 2 < strStat.size() ? strStat[nClose + 2] : '?';
}

constexpr auto kPatience = std::chrono::seconds(10);

TEST(OvkMutexTest, ExcludesOtherHoldersAndWakesASleepingWaiter) {
  ovk::CMutexUtil mutex;
  std::atomic<pid_t> nWaiterTid{0};
  std::atomic<bool> bWaiterIn{false};
  std::thread waiter;
  {
    ovk::CMutexLockUtil lock(&mutex);
    waiter = std::thread([&] {
      nWaiterTid = gettid();
      ovk::CMutexLockUtil inner(&mutex);  // spins, then sleeps until the release below
      bWaiterIn = true;
    });
    // Wait until the waiter sleeps: the only place it can sleep is inside lock(), held off by us.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while ((nWaiterTid == 0 || ThreadState(nWaiterTid) != 'S') &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(ThreadState(nWaiterTid), 'S') << "the waiter never went to sleep in lock()";
    EXPECT_FALSE(bWaiterIn.load()) << "the waiter got in while the mutex was held";
  }
  waiter.join();
  EXPECT_TRUE(bWaiterIn.load());
}

TEST(OvkMutexTest, ScopeLockReleasesWhenAnExceptionLeaves) {
  // Leaked on purpose: if the lock were never released, the thread below would block on it for
  // ever, and it must find the mutex still there.
  auto* pMutex = new ovk::CMutexUtil;
  try {
    ovk::CMutexLockUtil lock(pMutex);
    throw std::runtime_error("leaves the scope");
  } catch (const std::runtime_error&) {
  }
  std::promise<void> locked;
  std::future<void> lockedLater = locked.get_future();
  std::thread other([pMutex, &locked] {
    ovk::CMutexLockUtil lock(pMutex);
    locked.set_value();
  });
  if (lockedLater.wait_for(kPatience) != std::future_status::ready) {
    other.detach();
    FAIL() << "the mutex was still held after the exception left the scope";
  }
  other.join();
  delete pMutex;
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

// Many threads, holds of varying length and pauses between, so that waiters queue, spin, sleep
// and are woken in every order: every one of them gets through, and the count stays exact.
TEST(OvkMutexTest, ConcurrencyEveryWaiterGetsThrough) {
  ovk::CMutexUtil mutex;
  long nCounter = 0;
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < 16; ++t) {
    vecThreads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t) + 1);
      for (int i = 0; i < 20000; ++i) {
        {
          ovk::CMutexLockUtil lock(&mutex);
          ++nCounter;
          for (unsigned n = random() % 64; n > 0; --n) {
            __builtin_ia32_pause();
          }
        }
        if (random() % 16 == 0) {
          std::this_thread::yield();
        }
      }
    });
  }
  for (std::thread& thread : vecThreads) {
    thread.join();
  }
  EXPECT_EQ(nCounter, 16 * 20000);
}
