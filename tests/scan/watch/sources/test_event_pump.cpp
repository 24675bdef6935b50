// The event pump on its own, over a pipe that stands in for a source's descriptor: what it reads
// ahead comes out in order, a full queue drops what comes and says so once, and what is held is
// released when it is dropped or the pump ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Status.h"
#include "watch/sources/EventPump.h"

namespace {

using vulfix_scan::CEventPump;
using Took = CEventPump::Took;

constexpr auto kPatience = std::chrono::seconds(10);

// A pipe, its read end non-blocking as a source's descriptor is.
class CPipe {
 public:
  CPipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    m_nRead = fds[0];
    m_nWrite = fds[1];
    fcntl(m_nRead, F_SETFL, fcntl(m_nRead, F_GETFL) | O_NONBLOCK);
  }
  ~CPipe() {
    close(m_nRead);
    CloseWriteEnd();
  }
  CPipe(const CPipe&) = delete;
  CPipe& operator=(const CPipe&) = delete;

  int ReadEnd() const { return m_nRead; }
  // The pipe's read end polls as hung up from then on, with nothing to read.
  void CloseWriteEnd() {
    if (m_nWrite >= 0) {
      close(m_nWrite);
      m_nWrite = -1;
    }
  }
  void Write(const std::string& strBytes) const {
    ASSERT_EQ(write(m_nWrite, strBytes.data(), strBytes.size()),
              static_cast<ssize_t>(strBytes.size()));
  }
  // Waits until nothing is left in the pipe: the pump's thread has read it all. What it does with
  // a read it does under the lock Take() takes, so a Take() after this sees it done.
  bool WaitEmpty() const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int nWaiting = 0;
    while (ioctl(m_nRead, FIONREAD, &nWaiting) == 0 && nWaiting > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      poll(nullptr, 0, 1);  // the count is polled: a writer is not told when the pipe is read
    }
    return nWaiting == 0;
  }

 private:
  int m_nRead = -1;
  int m_nWrite = -1;
};

// What the hooks were called with.
struct Calls {
  std::vector<std::string> vecSettled;
  std::vector<std::string> vecDropped;  // settled with bDropped
  std::vector<std::string> vecReleased;
};

std::unique_ptr<CEventPump> MakePump(const CPipe& source, Calls& calls, bool bThread,
                                     std::size_t nMaxPending = std::size_t{1} << 20) {
  CEventPump::Settings settings;
  settings.nFd = source.ReadEnd();
  settings.nMaxPendingBytes = nMaxPending;
  settings.bThread = bThread;
  settings.settle = [&calls](char* p, std::size_t nBytes, bool bDropped) {
    (bDropped ? calls.vecDropped : calls.vecSettled).emplace_back(p, nBytes);
  };
  settings.release = [&calls](char* p, std::size_t nBytes) {
    calls.vecReleased.emplace_back(p, nBytes);
  };
  std::unique_ptr<CEventPump> pPump;
  const vulfix_scan::Status made = CEventPump::Make(std::move(settings), pPump);
  EXPECT_TRUE(made.Ok()) << made.Why();
  return pPump;
}

bool Readable(int nFd) {
  pollfd ready{nFd, POLLIN, 0};
  return poll(&ready, 1, static_cast<int>(kPatience.count() * 1000)) == 1;
}

std::string TakeText(CEventPump& pump, Took eExpected = Took::kBuffer) {
  std::vector<char> vecBuffer;
  EXPECT_EQ(pump.Take(vecBuffer), eExpected);
  return std::string(vecBuffer.begin(), vecBuffer.end());
}

// Read ahead buffer by buffer, the events come out in the order the source gave them, each
// settled once as it was read, and the pump's descriptor polls readable while any waits.
TEST(EventPumpConcurrencyTest, WhatIsReadAheadComesOutInOrder) {
  CPipe source;
  Calls calls;
  const auto pPump = MakePump(source, calls, true);
  ASSERT_NE(pPump, nullptr);
  const std::vector<std::string> vecWrites = {"a", "bb", "ccc", std::string(70000, 'd')};
  for (const std::string& strWrite : vecWrites) {
    source.Write(strWrite);
    ASSERT_TRUE(source.WaitEmpty());
  }
  ASSERT_TRUE(Readable(pPump->Fd()));
  std::string strAll;
  for (;;) {
    std::vector<char> vecBuffer;
    const Took took = pPump->Take(vecBuffer);
    ASSERT_NE(took, Took::kOverflow);
    if (took == Took::kNothing) {
      break;
    }
    EXPECT_LE(vecBuffer.size(), CEventPump::kMaxReadBytes);
    strAll.append(vecBuffer.begin(), vecBuffer.end());
  }
  std::string strWritten;
  std::string strSettled;
  for (const std::string& strWrite : vecWrites) {
    strWritten += strWrite;
  }
  for (const std::string& strRead : calls.vecSettled) {
    strSettled += strRead;
  }
  EXPECT_EQ(strAll, strWritten);
  EXPECT_EQ(strSettled, strWritten);
  EXPECT_TRUE(calls.vecDropped.empty());
  EXPECT_TRUE(calls.vecReleased.empty());
  pollfd ready{pPump->Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 0), 0);  // all taken: no longer readable
}

// Without a thread, nothing is read until Take(), which reads the source itself.
TEST(EventPumpTest, WithoutAThreadTakeReadsTheSource) {
  CPipe source;
  Calls calls;
  const auto pPump = MakePump(source, calls, false);
  ASSERT_NE(pPump, nullptr);
  EXPECT_EQ(TakeText(*pPump, Took::kNothing), "");
  source.Write("xyz");
  ASSERT_TRUE(Readable(pPump->Fd()));
  int nWaiting = 0;
  ASSERT_EQ(ioctl(source.ReadEnd(), FIONREAD, &nWaiting), 0);
  EXPECT_EQ(nWaiting, 3);  // still in the source: no thread took it
  EXPECT_EQ(TakeText(*pPump), "xyz");
  EXPECT_EQ(calls.vecSettled, std::vector<std::string>{"xyz"});
  EXPECT_EQ(TakeText(*pPump, Took::kNothing), "");
}

// Past its bound the pump drops what comes, and what it held with it, and says so once: one
// overflow however much was dropped, then nothing until the source gives more.
TEST(EventPumpConcurrencyTest, AFullQueueDropsAndSaysSoOnce) {
  CPipe source;
  Calls calls;
  const auto pPump = MakePump(source, calls, true, 8);
  ASSERT_NE(pPump, nullptr);
  source.Write("aaaaaa");  // queued: within the bound
  ASSERT_TRUE(source.WaitEmpty());
  source.Write("bbbbbb");  // past it: dropped, and everything after it until taken
  ASSERT_TRUE(source.WaitEmpty());
  source.Write("cc");
  ASSERT_TRUE(source.WaitEmpty());
  ASSERT_TRUE(Readable(pPump->Fd()));
  EXPECT_EQ(TakeText(*pPump, Took::kOverflow), "");
  EXPECT_EQ(TakeText(*pPump, Took::kNothing), "");
  EXPECT_EQ(calls.vecSettled, std::vector<std::string>{"aaaaaa"});
  EXPECT_EQ(calls.vecDropped, (std::vector<std::string>{"bbbbbb", "cc"}));
  EXPECT_EQ(calls.vecReleased, std::vector<std::string>{"aaaaaa"});
  // Taken, the overflow is over: what comes next is queued again.
  source.Write("dd");
  ASSERT_TRUE(source.WaitEmpty());
  ASSERT_TRUE(Readable(pPump->Fd()));
  EXPECT_EQ(TakeText(*pPump), "dd");
}

// What is still queued when the pump ends is released; its thread ends without a read to wake it.
TEST(EventPumpConcurrencyTest, WhatIsLeftIsReleasedAtTheEnd) {
  CPipe source;
  Calls calls;
  auto pPump = MakePump(source, calls, true);
  ASSERT_NE(pPump, nullptr);
  source.Write("left");
  ASSERT_TRUE(source.WaitEmpty());
  pPump.reset();
  EXPECT_EQ(calls.vecSettled, std::vector<std::string>{"left"});
  EXPECT_EQ(calls.vecReleased, std::vector<std::string>{"left"});
}

// A source's descriptor that stops working (here a pipe whose writer is gone: it hangs up) ends
// the reading ahead, which the pump tells once, and wakes the reader to hear it; the thread does
// not spin on it.
TEST(EventPumpConcurrencyTest, ADescriptorThatStopsWorkingEndsTheReadingAheadOnce) {
  CPipe source;
  Calls calls;
  const auto pPump = MakePump(source, calls, true);
  ASSERT_NE(pPump, nullptr);
  EXPECT_TRUE(pPump->TakeFailure().Ok());
  source.CloseWriteEnd();  // the thread's wait says so at once, whenever it began
  // The pump's descriptor is readable at once (it holds the source's, which polls hung up): the
  // failure is looked for until the thread has told it.
  ASSERT_TRUE(Readable(pPump->Fd()));
  vulfix_scan::Status failure;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while ((failure = pPump->TakeFailure()).Ok() && std::chrono::steady_clock::now() < deadline) {
    poll(nullptr, 0, 1);
  }
  EXPECT_EQ(failure.Why(), "reading ahead stopped: the source's descriptor failed");
  EXPECT_TRUE(pPump->TakeFailure().Ok());  // told once
  EXPECT_EQ(TakeText(*pPump, Took::kNothing), "");
}

// A descriptor the pump cannot wait on is refused, with the kernel's reason.
TEST(EventPumpTest, ADescriptorThatCannotBeWaitedOnIsRefused) {
  CEventPump::Settings settings;
  settings.nFd = -1;
  std::unique_ptr<CEventPump> pPump;
  const vulfix_scan::Status made = CEventPump::Make(std::move(settings), pPump);
  EXPECT_EQ(pPump, nullptr);
  EXPECT_FALSE(made.Ok());
  EXPECT_EQ(made.Errno(), EBADF);
}

}  // namespace
