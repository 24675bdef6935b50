// The output's queue, written by a thread of its own, over a pipe whose reader the test holds
// back: a record is handed over without waiting, whatever lock its writer holds; its writer waits
// for room once it holds none; a stop asked gives up what lies beyond the bound, and nothing
// before it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "report/Output.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(30);
constexpr std::size_t kBound = 8192;

// A pipe of one page, which a reader the test runs empties only when told.
class OutputConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    m_nRead = fds[0];
    m_nWrite = fds[1];
    ASSERT_GT(fcntl(m_nWrite, F_SETPIPE_SZ, 4096), 0);
  }
  void TearDown() override {
    close(m_nRead);
    close(m_nWrite);
  }

  // Reads until `nBytes` have come, or the pipe's end.
  std::string ReadBytes(std::size_t nBytes) const {
    std::string strIn;
    char buffer[4096];
    while (strIn.size() < nBytes) {
      const ssize_t nRead = read(m_nRead, buffer, sizeof buffer);
      if (nRead <= 0) {
        break;
      }
      strIn.append(buffer, static_cast<std::size_t>(nRead));
    }
    return strIn;
  }

  static std::string Record(char c) { return std::string(3000, c) + "\n"; }

  int m_nRead = -1;
  int m_nWrite = -1;
};

// With the pipe full and the queue past its bound, records are handed over at once, so that a
// writer that holds a lock lets it go; the writer that then waits for room, with no lock held,
// goes on only once the reader has taken enough, and every record arrives whole and in order.
TEST_F(OutputConcurrencyTest, ARecordIsHandedOverAtOnceAndItsWriterWaitsForRoomAfter) {
  vulfix_scan::COutput output(m_nWrite, true);
  output.WriteFromThread(kBound, [] { return false; });
  std::promise<void> handedOver;
  std::atomic<bool> bReading{false};
  std::string strWanted;
  for (const char c : {'a', 'b', 'c', 'd', 'e', 'f'}) {
    strWanted += Record(c);
  }
  auto written = std::async(std::launch::async, [&] {
    for (const char c : {'a', 'b', 'c', 'd', 'e', 'f'}) {
      output.Buffer() += Record(c);
      EXPECT_TRUE(output.EndRecord());  // 18 KB for a pipe of 4 KB and a queue of 8 KB
    }
    handedOver.set_value();
    const bool bRoom = output.AwaitRoom();
    EXPECT_TRUE(bReading.load()) << "room before the reader took anything";
    return bRoom;
  });
  ASSERT_EQ(handedOver.get_future().wait_for(kPatience), std::future_status::ready)
      << "a record waited for room";
  bReading = true;
  EXPECT_EQ(ReadBytes(strWanted.size()), strWanted);
  ASSERT_EQ(written.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(written.get());
  output.Drain(std::chrono::milliseconds(1000));
  EXPECT_EQ(output.Dropped(), 0u);
}

// A stop asked while a writer waits for room gives up the records queued beyond the bound, the
// last first, and all that comes after them, each counted whole: the pipe keeps what it took,
// and the records queued within the bound are counted as not written once the output drains.
TEST_F(OutputConcurrencyTest, AStopAskedGivesUpWhatLiesBeyondTheBoundFirst) {
  const std::size_t nRecord = Record('x').size();
  std::atomic<bool> bStop{false};
  {
    vulfix_scan::COutput output(m_nWrite, true);
    output.WriteFromThread(kBound, [&] { return bStop.load(); });
    // 'a' fills the pipe's one page; 'b' and 'c' are within the bound, 'd', 'e', 'f' beyond it.
    for (const char c : {'a', 'b', 'c', 'd', 'e', 'f'}) {
      output.Buffer() += Record(c);
      ASSERT_TRUE(output.EndRecord());
    }
    bStop = true;
    EXPECT_TRUE(output.AwaitRoom());  // gives up, without waiting for the reader
    EXPECT_EQ(output.DroppedRecords(), 3u);
    EXPECT_EQ(output.Dropped(), 3 * nRecord);
    output.Buffer() += Record('g');
    EXPECT_TRUE(output.EndRecord());
    EXPECT_EQ(output.DroppedRecords(), 4u);
    output.Drain(std::chrono::milliseconds(0));
    EXPECT_EQ(output.DroppedRecords(), 6u);
    EXPECT_EQ(output.Dropped(), 6 * nRecord);
  }
  EXPECT_EQ(ReadBytes(nRecord), Record('a'));
}

}  // namespace
