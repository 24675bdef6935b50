// The pool of matcher processes against the plug-in itself, in a host of its own: the pool forks
// only from a process with one thread, which a test binary with other suites' threads left
// behind is not. Its adversaries: a matcher killed, one that hangs, one past its memory, a
// document replaced under it, a process with another thread.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ProcessPlugin.h"
#include "pool/MatcherPool.h"

namespace {

using vulfix_scan::CMatcherPool;

IVulFixInterface& Worker() {
  return vulfix_testkit::ProcessWorker(VULFIX_PLUGIN_PATH);
}

// "n:RULE" for a match, "n:-" for none, "n:?" for a path the pool left to its caller.
std::vector<std::string> Asked(CMatcherPool& pool, const std::vector<std::string>& vecPaths) {
  std::vector<std::string> vecOut;
  pool.Ask(vecPaths, [&](std::size_t n, CMatcherPool::Answer eAnswer, const std::string& strRule) {
    EXPECT_EQ(n, vecOut.size()) << "answers come in the order asked";
    vecOut.push_back(std::to_string(n) + ":" +
                     (eAnswer == CMatcherPool::Answer::kMatch     ? strRule
                      : eAnswer == CMatcherPool::Answer::kNoMatch ? "-"
                                                                  : "?"));
  });
  return vecOut;
}

// What the plug-in here answers, loaded with `strDocument`, in the same form.
std::vector<std::string> Expected(const std::string& strDocument,
                                  const std::vector<std::string>& vecPaths) {
  EXPECT_EQ(Worker().LoadScanRule(strDocument), 1);
  std::vector<std::string> vecOut;
  std::string strRule;
  for (std::size_t n = 0; n < vecPaths.size(); ++n) {
    vecOut.push_back(std::to_string(n) + ":" +
                     (Worker().IsRuleMatch(vecPaths[n], strRule) == 1 ? strRule : "-"));
  }
  Worker().FreeScanRule();
  return vecOut;
}

// Keys and paths from a small alphabet, so that keys overlap and paths hold several; the keys'
// file names are the paths' often enough for the plug-in to walk its list.
struct Corpus {
  std::string strDocument;
  std::vector<std::string> vecPaths;
};

Corpus MakeCorpus(std::mt19937& random, std::size_t nRules, std::size_t nPaths) {
  const char* const pieces[] = {"a", "b", "ab", "/", "/x", "c.conf"};
  const auto text = [&](int nMost) {
    std::string str;
    for (int n = 1 + static_cast<int>(random() % static_cast<unsigned>(nMost)); n > 0; --n) {
      str += pieces[random() % std::size(pieces)];
    }
    return str;
  };
  Corpus corpus;
  corpus.strDocument = "{";
  for (std::size_t n = 0; n < nRules; ++n) {
    corpus.strDocument += (n == 0 ? "\"" : ",\"") + text(4) + "\":\"R" + std::to_string(n) + "\"";
  }
  corpus.strDocument += "}";
  for (std::size_t n = 0; n < nPaths; ++n) {
    corpus.vecPaths.push_back("/" + text(8) + (random() % 2 == 0 ? "/c.conf" : ""));
  }
  return corpus;
}

CMatcherPool::Settings SmallSettings() {
  CMatcherPool::Settings settings;
  settings.nMatchers = 3;
  settings.nBatch = 4;
  return settings;
}

std::unique_ptr<CMatcherPool> ReadyPool(std::string strDocument,
                                        const CMatcherPool::Settings& settings) {
  auto pPool = CMatcherPool::Start(Worker(), strDocument, settings);
  EXPECT_NE(pPool, nullptr) << "this host has one thread: the pool starts";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pPool != nullptr && !pPool->Ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();  // Ready() looks at the forker's socket; the load takes its time
  }
  EXPECT_TRUE(pPool != nullptr && pPool->Ready());
  return pPool;
}

// Seeded: the pool answers every path as the plug-in alone does, in the order asked, however the
// paths fall into batches and over the matchers.
TEST(MatcherPoolTest, AnswersAsThePluginAloneDoes) {
  std::mt19937 random(48);
  for (int nRound = 0; nRound < 6; ++nRound) {
    const Corpus corpus = MakeCorpus(random, 1 + random() % 300, 1 + random() % 200);
    CMatcherPool::Settings settings = SmallSettings();
    settings.nMatchers = 2 + static_cast<unsigned>(random() % 4);
    settings.nBatch = 1 + random() % 8;
    const auto pPool = ReadyPool(corpus.strDocument, settings);
    ASSERT_NE(pPool, nullptr);
    EXPECT_EQ(Asked(*pPool, corpus.vecPaths), Expected(corpus.strDocument, corpus.vecPaths))
        << corpus.strDocument;
    EXPECT_EQ(pPool->TakeStats().nReplaced, 0u);
  }
}

// A matcher killed, and one stopped (it hangs): each is replaced and its batch asked of another;
// the answers are the same.
TEST(MatcherPoolTest, AMatcherKilledOrHangingIsReplacedAndItsBatchAskedAgain) {
  std::mt19937 random(4848);
  const Corpus corpus = MakeCorpus(random, 200, 120);
  const std::vector<std::string> vecExpected = Expected(corpus.strDocument, corpus.vecPaths);
  CMatcherPool::Settings settings = SmallSettings();
  settings.questionBase = std::chrono::milliseconds(300);  // a stopped matcher is given up soon
  const auto pPool = ReadyPool(corpus.strDocument, settings);
  ASSERT_NE(pPool, nullptr);
  ASSERT_EQ(Asked(*pPool, corpus.vecPaths), vecExpected);  // the matchers are forked
  for (const int nSignal : {SIGKILL, SIGSTOP}) {
    const std::vector<pid_t> vecMatchers = pPool->Matchers();
    ASSERT_EQ(vecMatchers.size(), settings.nMatchers);
    ASSERT_EQ(kill(vecMatchers.front(), nSignal), 0);
    EXPECT_EQ(Asked(*pPool, corpus.vecPaths), vecExpected) << "after signal " << nSignal;
  }
  EXPECT_GE(pPool->TakeStats().nReplaced, 2u);
}

// A matcher that would take more memory than it may (a rule text longer than its headroom) ends;
// asked again and failing again, that path is left to the caller, and the others answered.
TEST(MatcherPoolTest, APathPastAMatchersMemoryIsLeftToTheCaller) {
  const std::string strHuge(8 << 20, 'r');
  const std::string strDocument = R"({"big.conf":")" + strHuge + R"(","small.conf":"S"})";
  CMatcherPool::Settings settings = SmallSettings();
  settings.nBatch = 1;
  settings.bounds.nHeadroomBytes = 4 << 20;
  const auto pPool = ReadyPool(strDocument, settings);
  ASSERT_NE(pPool, nullptr);
  EXPECT_EQ(Asked(*pPool, {"/a/small.conf", "/a/big.conf", "/b/small.conf"}),
            (std::vector<std::string>{"0:S", "1:?", "2:S"}));
}

// After a reload the pool answers with the new rules only: no answer of the matchers of the rules
// before is taken, not even of one stopped while they were in force. A document refused keeps
// the rules in force.
TEST(MatcherPoolTest, AfterAReloadEveryAnswerIsOfTheNewRules) {
  const std::vector<std::string> vecPaths = {"/etc/a.conf", "/srv/b.conf", "/x/a.conf"};
  const std::string strFirst = R"({"/etc/a.conf":"OLD","b.conf":"OLD-B"})";
  const std::string strSecond = R"({"a.conf":"NEW"})";
  const auto pPool = ReadyPool(strFirst, SmallSettings());
  ASSERT_NE(pPool, nullptr);
  ASSERT_EQ(Asked(*pPool, vecPaths), Expected(strFirst, vecPaths));
  EXPECT_EQ(pPool->Generation(), 1u);
  ASSERT_EQ(kill(pPool->Matchers().front(), SIGSTOP), 0);
  ASSERT_TRUE(pPool->Reload(strSecond).Ok());
  EXPECT_EQ(pPool->Generation(), 2u);
  EXPECT_EQ(Asked(*pPool, vecPaths), Expected(strSecond, vecPaths));
  EXPECT_FALSE(pPool->Reload("{not json").Ok());
  EXPECT_EQ(pPool->Generation(), 2u);
  EXPECT_EQ(Asked(*pPool, vecPaths), Expected(strSecond, vecPaths));
}

// A pool told to load only once asked: the first question worth its while begins the load and is
// left to the caller; once loaded, the pool answers as the plug-in alone does.
TEST(MatcherPoolTest, APoolToldToWaitLoadsOnTheFirstQuestionWorthIt) {
  std::mt19937 random(484848);
  const Corpus corpus = MakeCorpus(random, 100, 50);
  CMatcherPool::Settings settings = SmallSettings();
  settings.bLoadAtOnce = false;
  std::string strDocument = corpus.strDocument;
  const auto pPool = CMatcherPool::Start(Worker(), strDocument, settings);
  ASSERT_NE(pPool, nullptr);
  EXPECT_FALSE(pPool->Ready());
  EXPECT_FALSE(pPool->Worth(1)) << "one path is never worth it";
  EXPECT_FALSE(pPool->Ready());
  EXPECT_FALSE(pPool->Worth(corpus.vecPaths.size())) << "the first is the caller's: it begins";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pPool->Ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();  // Ready() looks at the forker's socket; the load takes its time
  }
  ASSERT_TRUE(pPool->Ready());
  EXPECT_TRUE(pPool->Worth(corpus.vecPaths.size()));
  EXPECT_EQ(Asked(*pPool, corpus.vecPaths), Expected(corpus.strDocument, corpus.vecPaths));
}

// A document with fewer rules than the pool is for: it never answers, and leaves every path to the
// caller.
TEST(MatcherPoolTest, ADocumentWithTooFewRulesIsLeftToTheCaller) {
  CMatcherPool::Settings settings = SmallSettings();
  settings.nMinRules = 10;
  std::string strDocument = R"({"a.conf":"A"})";
  const auto pPool = CMatcherPool::Start(Worker(), strDocument, settings);
  ASSERT_NE(pPool, nullptr);
  EXPECT_FALSE(pPool->Ready());
  EXPECT_EQ(Asked(*pPool, {"/a.conf", "/b.conf"}), (std::vector<std::string>{"0:?", "1:?"}));
}

// A process with another thread is not forked: the other thread may hold a lock the fork would
// keep held for good.
TEST(MatcherPoolTest, AProcessWithAnotherThreadIsNotForked) {
  std::string strDocument = R"({"a.conf":"A"})";
  bool bRelease = false;
  std::mutex mutex;
  std::condition_variable released;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [&] { return bRelease; });
  });
  EXPECT_EQ(CMatcherPool::Start(Worker(), strDocument, SmallSettings()), nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex);
    bRelease = true;
  }
  released.notify_one();
  other.join();
}

}  // namespace
