// The journal's native protocol as the feed speaks it: each field's framing, binary-safe, against
// a plain decoder; one entry a datagram, or a sealed memfd when it is too large for one; an
// output framed for the journal writes each record as one entry, through its thread too.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "JournalReader.h"
#include "report/Journal.h"
#include "report/Output.h"

namespace {

using namespace std::string_literals;
using vulfix_testkit::JournalFields;

constexpr auto kPatience = std::chrono::seconds(10);

std::string Entry(const JournalFields& fields) {
  std::string strEntry;
  for (const auto& [strName, strValue] : fields) {
    vulfix_scan::AppendJournalField(strEntry, strName, strValue);
  }
  return strEntry;
}

// A value without a newline stands as NAME=VALUE; one with a newline anywhere is written with
// its length first, so that any bytes pass.
TEST(JournalTest, AFieldIsPlainUnlessItsValueHasANewline) {
  const struct {
    std::string strValue;
    std::string strFramed;
  } kCases[] = {
      {"", "F=\n"},
      {"a b=c", "F=a b=c\n"},
      {"\t\r\x7f\xc2\x85\xff"s, "F=\t\r\x7f\xc2\x85\xff\n"s},
      {"nul\0inside"s, "F=nul\0inside\n"s},
      {"\n", "F\n\x01\0\0\0\0\0\0\0\n\n"s},
      {"two\nlines", "F\n\x09\0\0\0\0\0\0\0two\nlines\n"s},
      {"\nF=forged\n", "F\n\x0a\0\0\0\0\0\0\0\nF=forged\n\n"s},
  };
  for (const auto& test : kCases) {
    std::string strOut;
    vulfix_scan::AppendJournalField(strOut, "F", test.strValue);
    EXPECT_EQ(strOut, test.strFramed);
    JournalFields decoded;
    ASSERT_TRUE(vulfix_testkit::DecodeJournalEntry(strOut, decoded)) << strOut;
    EXPECT_EQ(decoded, (JournalFields{{"F", test.strValue}}));
  }
  // The length counts past 255 and 65535 in its low bytes first.
  std::string strLong(70000, 'r');
  strLong[100] = '\n';
  std::string strOut;
  vulfix_scan::AppendJournalField(strOut, "VULFIX_RULE", strLong);
  EXPECT_EQ(strOut.substr(0, 20), "VULFIX_RULE\n\x70\x11\x01\0\0\0\0\0"s);
}

// Entries of random fields, of every byte and of lengths around the framing's edges, decode to
// what was framed, whatever the order of plain and length-prefixed fields.
TEST(JournalTest, AnyFieldsDecodeToWhatWasFramed) {
  std::mt19937 random(36);
  const std::size_t kLengths[] = {0, 1, 2, 7, 8, 9, 255, 256, 257, 65536, 100000};
  for (int nEntry = 0; nEntry < 300; ++nEntry) {
    JournalFields fields;
    const int nFields = static_cast<int>(random() % 8) + 1;
    for (int n = 0; n < nFields; ++n) {
      std::string strValue(kLengths[random() % std::size(kLengths)], '\0');
      const auto nKind = random() % 3;  // all bytes, newlines often, none at all
      for (char& c : strValue) {
        c = nKind == 0   ? static_cast<char>(random() % 256)
            : nKind == 1 ? "\n=a\0"[random() % 4]
                         : static_cast<char>('a' + random() % 26);
      }
      fields.emplace_back("VULFIX_F" + std::to_string(n), strValue);
    }
    JournalFields decoded;
    ASSERT_TRUE(vulfix_testkit::DecodeJournalEntry(Entry(fields), decoded)) << "entry " << nEntry;
    ASSERT_EQ(decoded, fields) << "entry " << nEntry;
  }
}

class JournalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char szDir[] = "/tmp/vulfix-journal.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    m_strDir = szDir;
    m_pJournal = std::make_unique<vulfix_testkit::CJournalSocket>(m_strDir + "/socket");
    ASSERT_TRUE(m_pJournal->Ok());
    ASSERT_TRUE(vulfix_scan::OpenJournalSocket(m_pJournal->Path(), m_nFd).Ok());
  }
  void TearDown() override {
    if (m_nFd >= 0) {
      close(m_nFd);
    }
    m_pJournal.reset();
    rmdir(m_strDir.c_str());
  }

  std::string m_strDir;
  std::unique_ptr<vulfix_testkit::CJournalSocket> m_pJournal;
  int m_nFd = -1;
};

// An entry that fits goes as one datagram; one past what the socket sends in a datagram goes
// whole in a memfd sealed against every change, never cut in two.
TEST_F(JournalSocketTest, AnEntryTooLargeForADatagramGoesWholeInASealedMemfd) {
  const int nSmall = 16384;  // a datagram of at most about that much
  ASSERT_EQ(setsockopt(m_nFd, SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof nSmall), 0);
  for (const std::size_t nSize : {std::size_t{10}, std::size_t{70000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(nSize);
    const JournalFields fields = {{"MESSAGE", std::string(nSize, 'm')},
                                  {"VULFIX_RULE", std::string(nSize, '\n')}};
    ASSERT_EQ(vulfix_scan::SendJournalEntry(m_nFd, Entry(fields), true), 0);
    std::string strEntry;
    bool bMemfd = false;
    bool bSealed = false;
    ASSERT_TRUE(m_pJournal->Receive(strEntry, kPatience, &bMemfd, &bSealed));
    EXPECT_EQ(bMemfd, nSize > 10);
    EXPECT_EQ(bSealed, nSize > 10);
    JournalFields decoded;
    ASSERT_TRUE(vulfix_testkit::DecodeJournalEntry(strEntry, decoded));
    EXPECT_EQ(decoded, fields);
  }
  std::string strMore;
  EXPECT_FALSE(m_pJournal->Receive(strMore, std::chrono::milliseconds(0))) << "one entry each";
}

// A socket nobody listens on any more is an error the output keeps, not a block.
TEST_F(JournalSocketTest, AJournalGoneIsAWriteError) {
  m_pJournal.reset();
  EXPECT_NE(vulfix_scan::SendJournalEntry(m_nFd, "MESSAGE=x\n", true), 0);
  vulfix_scan::COutput output(std::make_unique<vulfix_scan::CJournalSink>(m_nFd, ""), false);
  output.Buffer() += "MESSAGE=x\n";
  EXPECT_FALSE(output.EndRecord());
  EXPECT_NE(output.Error(), 0);
}

// Each record an output framed for the journal is given is one entry, written at its end, on the
// caller's thread or, once the journal's queue is full, by the output's own.
TEST_F(JournalSocketTest, ConcurrencyAnOutputFramedForTheJournalWritesEachRecordAsAnEntry) {
  constexpr int kRecords = 2000;  // more than the kernel queues for a datagram socket
  std::vector<std::string> vecReceived;
  {
    vulfix_scan::COutput output(std::make_unique<vulfix_scan::CJournalSink>(m_nFd, ""), false);
    output.WriteFromThread(std::size_t{1} << 20, [] { return false; });
    std::thread reader([&] {
      std::string strEntry;
      while (vecReceived.size() < kRecords && m_pJournal->Receive(strEntry, kPatience)) {
        vecReceived.push_back(strEntry);
      }
    });
    for (int n = 0; n < kRecords; ++n) {
      vulfix_scan::AppendJournalField(output.Buffer(), "MESSAGE", "record\n" + std::to_string(n));
      ASSERT_TRUE(output.EndRecord());
    }
    // The output's thread writes on until the reader has every entry; only then is the output
    // drained, which gives up on a reader idle for a few milliseconds (a loaded machine may
    // leave the reader's thread unscheduled that long).
    reader.join();
    output.Drain(std::chrono::milliseconds(10000));
    EXPECT_EQ(output.Dropped(), 0u);
  }
  ASSERT_EQ(vecReceived.size(), std::size_t{kRecords});
  for (int n = 0; n < kRecords; ++n) {
    JournalFields decoded;
    ASSERT_TRUE(
        vulfix_testkit::DecodeJournalEntry(vecReceived[static_cast<std::size_t>(n)], decoded));
    ASSERT_EQ(decoded, (JournalFields{{"MESSAGE", "record\n" + std::to_string(n)}})) << n;
  }
}

// Takes the journal at `m_pJournal` down as a journal that stops does, then up again at the same
// path as a restarted one: no more entries taken (shut for reading, as a journal that exits
// refuses them), what it had queued read into `vecReceived`, the socket closed and its file
// removed; a stale file left at the path for a moment (a socket nobody listens on); then a new
// socket bound there.
void Restart(std::unique_ptr<vulfix_testkit::CJournalSocket>& pJournal,
             std::vector<std::string>& vecReceived) {
  ASSERT_EQ(shutdown(pJournal->Fd(), SHUT_RD), 0);
  std::string strEntry;
  while (pJournal->Receive(strEntry, std::chrono::milliseconds(0)) && !strEntry.empty()) {
    vecReceived.push_back(strEntry);  // an empty one is the end of what it had
  }
  const std::string strPath = pJournal->Path();
  pJournal.reset();
  const int nStale = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, strPath.c_str(), strPath.size() + 1);
  ASSERT_EQ(bind(nStale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(nStale);  // its file stays: connecting to it is refused
  unlink(strPath.c_str());
  pJournal = std::make_unique<vulfix_testkit::CJournalSocket>(strPath);
  ASSERT_TRUE(pJournal->Ok());
}

// A journal restarted three times under an output that writes from its thread, while records
// keep coming (refused, then gone from its path, then a stale socket there, then back): every
// record reaches it exactly once and in order, those written meanwhile kept in the queue.
TEST_F(JournalSocketTest, ConcurrencyAJournalRestartedGetsEveryRecordOnceInOrder) {
  constexpr int kRecords = 3000;
  const int kRestartAt[] = {500, 1200, 2100};
  std::vector<std::string> vecReceived;
  {
    vulfix_scan::COutput output(
        std::make_unique<vulfix_scan::CJournalSink>(m_nFd, m_pJournal->Path()), false);
    output.WriteFromThread(std::size_t{1} << 20, [] { return false; });
    std::thread reader([&] {
      std::size_t nNextRestart = 0;
      std::string strEntry;
      while (vecReceived.size() < kRecords) {
        if (nNextRestart < std::size(kRestartAt) &&
            vecReceived.size() >= static_cast<std::size_t>(kRestartAt[nNextRestart])) {
          ++nNextRestart;
          Restart(m_pJournal, vecReceived);
          continue;
        }
        if (!m_pJournal->Receive(strEntry, kPatience)) {
          break;
        }
        vecReceived.push_back(strEntry);
      }
    });
    for (int n = 0; n < kRecords; ++n) {
      vulfix_scan::AppendJournalField(output.Buffer(), "MESSAGE", "record " + std::to_string(n));
      ASSERT_TRUE(output.EndRecord());
    }
    reader.join();
    output.Drain(std::chrono::milliseconds(10000));
    EXPECT_EQ(output.Dropped(), 0u);
    EXPECT_EQ(output.Error(), 0);
    // The socket it writes to now, at the same descriptor, is the last journal's.
    int nType = 0;
    socklen_t nSize = sizeof nType;
    EXPECT_EQ(getsockopt(m_nFd, SOL_SOCKET, SO_TYPE, &nType, &nSize), 0);
  }
  ASSERT_EQ(vecReceived.size(), std::size_t{kRecords});
  for (int n = 0; n < kRecords; ++n) {
    JournalFields decoded;
    ASSERT_TRUE(
        vulfix_testkit::DecodeJournalEntry(vecReceived[static_cast<std::size_t>(n)], decoded));
    ASSERT_EQ(decoded, (JournalFields{{"MESSAGE", "record " + std::to_string(n)}}))
        << "entry " << n;
  }
}

// A journal that is not back by the end: what the output still holds is given up at the drain
// and counted as not written, not taken for a write error; so is one given up on by a stop while
// it waited for room. Without a path to connect to again, a journal gone is a write error, as
// before.
TEST_F(JournalSocketTest, AJournalNotBackByTheEndLeavesItsRecordsCountedAsNotWritten) {
  const std::string strPath = m_pJournal->Path();
  for (const bool bReconnect : {true, false}) {
    SCOPED_TRACE(bReconnect);
    if (m_pJournal == nullptr) {
      m_pJournal = std::make_unique<vulfix_testkit::CJournalSocket>(strPath);
      close(m_nFd);
      ASSERT_TRUE(vulfix_scan::OpenJournalSocket(strPath, m_nFd).Ok());
    }
    vulfix_scan::COutput output(
        std::make_unique<vulfix_scan::CJournalSink>(m_nFd, bReconnect ? strPath : ""), false);
    output.WriteFromThread(std::size_t{1} << 20, [] { return false; });
    m_pJournal.reset();  // closed, its file removed
    for (int n = 0; n < 10; ++n) {
      vulfix_scan::AppendJournalField(output.Buffer(), "MESSAGE", "record " + std::to_string(n));
      output.EndRecord();
    }
    output.Drain(std::chrono::milliseconds(50));
    EXPECT_EQ(output.DroppedRecords(), 10u);
    if (bReconnect) {
      EXPECT_EQ(output.Error(), 0);
    } else {
      EXPECT_NE(output.Error(), 0);
    }
  }
}

}  // namespace
