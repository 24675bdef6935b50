// A rule document read from a FIFO or a pipe whose writer trickles it in: each piece is waited for
// a bounded time, and so is the whole, on a clock the test moves, so that a writer that sends a
// byte every 4 s, each within the piece's bound, still cannot hold the reader for good.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "rules/DocumentReader.h"

namespace {

using vulfix_scan::ReadLimits;
using Clock = ReadLimits::Clock;
namespace fs = std::filesystem;

// A clock that stands still until the test moves it; read by the reader's thread.
class CTestClock {
 public:
  Clock::time_point Now() const { return Clock::time_point(Clock::duration(m_nTicks.load())); }
  void Advance(Clock::duration by) { m_nTicks += by.count(); }

 private:
  std::atomic<Clock::rep> m_nTicks{Clock::duration(std::chrono::hours(1)).count()};
};

// Waits until the reader has taken every byte written to the FIFO (as the kernel counts what it
// holds), or the reader has given up; false after 30 s of neither, so that a reader that never
// reads fails the test rather than hanging it.
bool Drained(int nWriter, const std::future<vulfix_scan::Status>& verdict) {
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int nHeld = 0;
    if (ioctl(nWriter, FIONREAD, &nHeld) != 0 || nHeld == 0 ||
        verdict.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= giveUpAt) {
      return false;
    }
  }
}

// Each case: the writer sends `nSend` bytes of the document, one at a time, moving the clock 4 s
// after the reader has taken each (never past the whole's bound: there it stops sending, but
// keeps its end open, as a writer still at it does), then closes its end or keeps it open, then
// moves the clock `stall` more. What was read of a document given up on whole is let go of. Each
// case through a FIFO, which the reader opens without blocking, and through a pipe that blocks,
// as standard input is.
TEST(DocumentReaderTest, ADocumentWrittenSlowlyIsGivenUpOnceTheWholeTakesTooLong) {
  const std::string strDocument = R"({"/etc/app.conf":   "harden the app, see advisory 12"})";
  const struct {
    const char* pszWhat;
    std::size_t nSend;
    bool bClose;
    Clock::duration stall;
    std::string strWhy;  // "": the document is read whole
  } kCases[] = {
      {"a byte every 4 s, for longer than the whole's bound",
       strDocument.size(),
       false,
       {},
       "still being written after 60 s, 15 bytes so far; gave up waiting for the rest of the rule "
       "document"},
      {"a byte every 4 s, the whole sent within the bound", 14, true, {}, ""},
      {"a writer that stops sending for the piece's bound", 3, false, std::chrono::seconds(5),
       "nothing to read for 5 s; gave up waiting for the rule document"},
  };
  char szDir[] = "/tmp/vulfix-slow-fifo.XXXXXX";
  ASSERT_NE(mkdtemp(szDir), nullptr);
  const fs::path fifo = fs::path(szDir) / "rules.json";
  for (const bool bFifo : {true, false}) {
    for (const auto& test : kCases) {
      const std::string strWhat = std::string(bFifo ? "a FIFO: " : "a pipe: ") + test.pszWhat;
      const std::string strSent =
          test.strWhy.empty() ? strDocument.substr(0, test.nSend) : strDocument;
      CTestClock clock;
      ReadLimits limits;
      limits.now = [&clock] { return clock.Now(); };
      const Clock::time_point start = clock.Now();
      std::string strText;
      std::atomic<bool> bGiveUp{false};
      int nWriter = -1;
      std::future<vulfix_scan::Status> verdict;
      int pipeEnds[2] = {-1, -1};
      if (bFifo) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strWhat;
        verdict = std::async(std::launch::async, [&] {
          return vulfix_scan::ReadRules(fifo.string(), strText, &bGiveUp, nullptr, nullptr, limits);
        });
        // Opened once the reader has it open (a FIFO's writer waits for its reader).
        nWriter = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      } else {
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0) << strWhat;
        nWriter = pipeEnds[1];
        verdict = std::async(std::launch::async, [&] {
          bool bTooLarge = false;
          return vulfix_scan::ReadAll(pipeEnds[0], strText, &bGiveUp, bTooLarge, nullptr, limits);
        });
      }
      ASSERT_GE(nWriter, 0) << strWhat;
      for (std::size_t n = 0; n < std::min(test.nSend, strSent.size()); ++n) {
        if (clock.Now() - start >= limits.whole) {
          break;
        }
        ASSERT_EQ(write(nWriter, &strSent[n], 1), 1) << strWhat;
        ASSERT_TRUE(Drained(nWriter, verdict)) << strWhat << ": byte " << n << " never read";
        clock.Advance(std::chrono::seconds(4));
      }
      if (test.bClose) {
        close(nWriter);
        nWriter = -1;
      }
      clock.Advance(test.stall);
      if (verdict.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // A reader that does not give up by itself fails the case, and is let go: told to give
        // up, and its read, if it blocks, ended by the writer's end closing.
        bGiveUp = true;
        if (nWriter >= 0) {
          close(nWriter);
          nWriter = -1;
        }
        verdict.wait();
        ADD_FAILURE() << strWhat << ": the reader did not give up";
      }
      const vulfix_scan::Status status = verdict.get();
      if (nWriter >= 0) {
        close(nWriter);
      }
      if (pipeEnds[0] >= 0) {
        close(pipeEnds[0]);
      }
      EXPECT_EQ(status.Why(), test.strWhy) << strWhat;
      if (test.nSend == strDocument.size()) {
        EXPECT_EQ(strText, "") << strWhat << ": what came is let go of";
      }
      if (test.strWhy.empty()) {
        EXPECT_EQ(strText, strSent) << strWhat;
      } else {
        EXPECT_EQ(status.Errno(), ETIMEDOUT) << strWhat;
      }
      fs::remove(fifo);
    }
  }
  fs::remove_all(szDir);
}

}  // namespace
