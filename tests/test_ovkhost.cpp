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

// Against std::string::find on random texts over a small alphabet, so that first and last bytes
// often match where the rest does not: haystacks shorter and longer than a group of sixteen
// starts, needles cut from the haystack at every offset (its end included) or made up.
TEST(OvkStringUtilTest, ContainsAgreesWithFindOnRandomTexts) {
  std::minstd_rand random(20261223);
  const auto text = [&](std::size_t nLength) {
    std::string str(nLength, ' ');
    for (char& c : str) {
      c = "/ab\0"[random() % 4];
    }
    return str;
  };
  for (int nCase = 0; nCase < 20000; ++nCase) {
    const std::string strHay = text(random() % 80);
    std::string strNeedle;
    if (random() % 2 == 0 && !strHay.empty()) {
      const std::size_t nFrom = random() % strHay.size();
      strNeedle = strHay.substr(nFrom, 1 + random() % (strHay.size() - nFrom));
      if (random() % 3 == 0) {
        char& c = strNeedle[random() % strNeedle.size()];  // near misses, at either end or within
        c = c == 'a' ? 'b' : 'a';
      }
    } else {
      strNeedle = text(1 + random() % 24);
    }
    ASSERT_EQ(ovk::CStringUtil::stringContains(strHay, strNeedle),
              strHay.find(strNeedle) != std::string::npos)
        << "haystack \"" << strHay << "\", needle \"" << strNeedle << '"';
  }
}

// The scheduler state of thread `nTid` of this process, as /proc shows it ('R', 'S', ...).
char ThreadState(pid_t nTid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(nTid) + "/stat");
  std::string strStat((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::string::size_type nClose = strStat.rfind(')');  // the name may hold anything
  return nClose != std::string::npos && nClose + 2 < strStat.size() ? strStat[nClose + 2] : '?';
}

constexpr auto kPatience = std::chrono::seconds(10);

// Starts a thread that locks `mutex`, held by the caller, and returns once that thread sleeps in
// lock(): the only place it can sleep. `bIn` is set while it holds the mutex.
std::thread SleepingWaiter(ovk::CMutexUtil& mutex, std::atomic<bool>& bIn) {
  std::atomic<pid_t> nTid{0};
  std::thread waiter([&mutex, &bIn, &nTid] {
    nTid = gettid();
    ovk::CMutexLockUtil lock(&mutex);
    bIn = true;
  });
  // The kernel tells of no thread falling asleep, so its state is read from /proc until it
  // does, giving the processor up between looks so that the waiter can get there.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while ((nTid == 0 || ThreadState(nTid) != 'S') && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(ThreadState(nTid), 'S') << "the waiter never went to sleep in lock()";
  return waiter;
}

TEST(OvkMutexTest, ExcludesOtherHoldersAndWakesASleepingWaiter) {
  ovk::CMutexUtil mutex;
  std::atomic<bool> bWaiterIn{false};
  std::thread waiter;
  {
    ovk::CMutexLockUtil lock(&mutex);
    waiter = SleepingWaiter(mutex, bWaiterIn);
    EXPECT_FALSE(bWaiterIn.load()) << "the waiter got in while the mutex was held";
  }
  waiter.join();
  EXPECT_TRUE(bWaiterIn.load());
}

// A thread that releases and takes the mutex again at once may pass a queued waiter, but only a
// bounded number of times (24, as ovkhost's header says): then the waiter is handed the mutex.
TEST(OvkMutexTest, AQueuedWaiterIsPassedABoundedNumberOfTimes) {
  ovk::CMutexUtil mutex;
  std::atomic<bool> bWaiterIn{false};
  mutex.lock();
  std::thread waiter = SleepingWaiter(mutex, bWaiterIn);
  mutex.unlock();
  int nPasses = 0;
  for (; nPasses < 1'000'000; ++nPasses) {
    mutex.lock();
    const bool bIn = bWaiterIn;
    mutex.unlock();
    if (bIn) {
      break;
    }
  }
  waiter.join();
  EXPECT_LE(nPasses, 24);
}

// A thread that passes a queued waiter need not wake it; if it then leaves, the waiter must
// still find the free mutex.
TEST(OvkMutexTest, AWaiterPassedByAThreadThatLeftGetsIn) {
  for (int nRound = 0; nRound < 20; ++nRound) {
    ovk::CMutexUtil mutex;
    std::atomic<bool> bWaiterIn{false};
    mutex.lock();
    std::thread waiter = SleepingWaiter(mutex, bWaiterIn);
    mutex.unlock();
    mutex.lock();  // usually before the woken waiter runs: a pass
    mutex.unlock();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!bWaiterIn && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(bWaiterIn.load()) << "round " << nRound << ": the waiter never got in";
    waiter.join();
  }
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
