// The watch's feed where it goes besides standard output: into the journal through its native
// protocol, one entry a record whatever its size, with fields a journal reader filters on; into
// a file. Every record carries who wrote it: the run, the host and the generation.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "JournalReader.h"
#include "ScanRunner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using vulfix_test::CScanSession;
using vulfix_test::WriteFile;
using vulfix_testkit::JournalFields;

constexpr auto kPatience = std::chrono::seconds(60);

std::string Base64Decoded(const std::string& strText) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string strOut;
  unsigned nBits = 0;
  int nHave = 0;
  for (const char c : strText) {
    const std::size_t n = kAlphabet.find(c);
    if (n == std::string::npos) {
      break;  // '=' ends it
    }
    nBits = (nBits << 6) | static_cast<unsigned>(n);
    nHave += 6;
    if (nHave >= 8) {
      nHave -= 8;
      strOut += static_cast<char>((nBits >> nHave) & 0xFF);
    }
  }
  return strOut;
}

// A field of a JSON record as its raw bytes: NAME, or NAME_base64 decoded.
std::string RawField(const rapidjson::Value& record, const std::string& strName) {
  if (record.HasMember(strName.c_str())) {
    const rapidjson::Value& value = record[strName.c_str()];
    return std::string(value.GetString(), value.GetStringLength());
  }
  const std::string strBase64 = strName + "_base64";
  return record.HasMember(strBase64.c_str()) ? Base64Decoded(record[strBase64.c_str()].GetString())
                                             : std::string();
}

// The SHA-256 of `strText` as sha256sum gives it.
std::string Sha256Sum(const fs::path& scratch, const std::string& strText) {
  const fs::path file = scratch / "digested";
  WriteFile(file, strText);
  std::string strDigest;
  if (FILE* pPipe = popen(("sha256sum < '" + file.string() + "'").c_str(), "r")) {
    char szDigest[65] = {};
    if (std::fread(szDigest, 1, 64, pPipe) == 64) {
      strDigest = szDigest;
    }
    pclose(pPipe);
  }
  fs::remove(file);
  return strDigest;
}

class WatchFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = vulfix_test::MakeScratchDir("vulfix-watch-feed");
    ASSERT_FALSE(m_dir.empty());
    m_tree = m_dir / "tree";
    fs::create_directories(m_tree);
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(m_dir, error);
  }

  fs::path m_dir;
  fs::path m_tree;
};

// A consumer of the journal: the live set it rebuilds from the entries, each entry checked
// against the record it carries.
struct JournalConsumer {
  std::map<std::string, std::string> view;
  std::string strInstance;
  long long nLastSeq = -1;
  std::vector<std::pair<std::size_t, std::string>> vecSyncs;
  std::set<std::string> setMessageIds;
  std::size_t nEntries = 0;
  std::string strStopReason;  // the stop record's, once it came
  // Each "toolong" record's path: the rule text's SHA-256 and size, "HEX SIZE".
  std::map<std::string, std::string> tooLong;

  void Take(const std::string& strEntry) {
    ++nEntries;
    JournalFields fields;
    ASSERT_TRUE(vulfix_testkit::DecodeJournalEntry(strEntry, fields));
    const std::string strMessage = vulfix_testkit::FieldOf(fields, "MESSAGE");
    rapidjson::Document record;
    ASSERT_FALSE(record.Parse(strMessage.c_str(), strMessage.size()).HasParseError())
        << strMessage.substr(0, 200);
    const std::string strEvent = record["event"].GetString();
    EXPECT_EQ(vulfix_testkit::FieldOf(fields, "VULFIX_EVENT"), strEvent);
    EXPECT_EQ(vulfix_testkit::FieldOf(fields, "VULFIX_SEQ"),
              std::to_string(record["seq"].GetInt64()));
    EXPECT_EQ(vulfix_testkit::FieldOf(fields, "VULFIX_INSTANCE"), record["instance"].GetString());
    EXPECT_EQ(vulfix_testkit::FieldOf(fields, "VULFIX_GENERATION"),
              std::to_string(record["generation"].GetInt64()));
    EXPECT_EQ(vulfix_testkit::FieldOf(fields, "PRIORITY"), "6");
    EXPECT_EQ(vulfix_testkit::FieldOf(fields, "SYSLOG_IDENTIFIER"), "vulfix-scan");
    const std::string strId = vulfix_testkit::FieldOf(fields, "MESSAGE_ID");
    EXPECT_EQ(strId.size(), 32u);
    setMessageIds.insert(strEvent + " " + strId);
    ASSERT_EQ(record["seq"].GetInt64(), nLastSeq + 1) << "a gap or a repeat";
    nLastSeq = record["seq"].GetInt64();
    if (strEvent == "start") {
      strInstance = record["instance"].GetString();
      view.clear();
      return;
    }
    EXPECT_EQ(record["instance"].GetString(), strInstance);
    EXPECT_TRUE(strStopReason.empty()) << "a record after the stop";
    if (strEvent == "toolong") {
      EXPECT_EQ(strMessage.find("\"rule\""), std::string::npos);
      bool bRule = false;
      vulfix_testkit::FieldOf(fields, "VULFIX_RULE", &bRule);
      EXPECT_FALSE(bRule);
      const std::string strDigest = record["rule_sha256"].GetString();
      EXPECT_EQ(vulfix_testkit::FieldOf(fields, "VULFIX_SHA256"), strDigest);
      tooLong[RawField(record, "path")] =
          strDigest + " " + std::to_string(record["rule_size"].GetUint64());
      view[RawField(record, "path")] = "(too long)";
    } else if (strEvent == "stop") {
      strStopReason = record["reason"].GetString();
      EXPECT_EQ(record["live"].GetUint64(), view.size());
    } else if (strEvent == "match" || strEvent == "clear") {
      const std::string strPath = RawField(record, "path");
      EXPECT_EQ(vulfix_testkit::FieldOf(fields, "VULFIX_PATH"), strPath);
      if (strEvent == "match") {
        const std::string strRule = RawField(record, "rule");
        EXPECT_EQ(vulfix_testkit::FieldOf(fields, "VULFIX_RULE"), strRule);
        view[strPath] = strRule;
      } else {
        EXPECT_EQ(view.erase(strPath), 1u);
      }
    } else if (strEvent == "sync") {
      EXPECT_EQ(record["live"].GetUint64(), view.size());
      EXPECT_EQ(vulfix_testkit::FieldOf(fields, "VULFIX_LIVE"), std::to_string(view.size()));
      vecSyncs.emplace_back(view.size(), record["sha256"].GetString());
    }
  }
};

// Rule texts of 70,000 characters and of 1 MB (journald's stream cuts a line at 48 KiB), and
// paths of every awkward byte, each arrive as one entry: MESSAGE the record, VULFIX_PATH and
// VULFIX_RULE its raw bytes, newlines included. A consumer rebuilds the live set from the
// entries alone, and the sync's digest is a scan's. Standard output carries no record.
TEST_F(WatchFeedTest, TheJournalGetsOneEntryPerRecordWhateverItsSize) {
  vulfix_testkit::CJournalSocket journal((m_dir / "journal.socket").string());
  ASSERT_TRUE(journal.Ok());
  const std::string strLong(70000, 'L');
  std::string strHuge(1u << 20, 'H');
  strHuge[1000] = '\n';
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, "{\"long.conf\":\"" + strLong + "\",\"huge.conf\":\"" +
                          strHuge.substr(0, 1000) + "\\n" + strHuge.substr(1001) +
                          "\",\"odd.conf\":\"odd\"}");
  const std::vector<std::string> vecOdd = {"tab\there",
                                           "new\nline",
                                           "ctl\x01\x1f",
                                           "del\x7f",
                                           "c1\xc2\x85\xc2\x9b",
                                           "bad\xff\xfe",
                                           "back\\slash",
                                           "quote\"",
                                           "utf8-\xc3\xa9\xe2\x82\xac"};
  WriteFile(m_tree / "a/long.conf", "x");
  WriteFile(m_tree / "a/huge.conf", "x");
  for (const std::string& strName : vecOdd) {
    WriteFile(m_tree / strName / "odd.conf", "x");
  }
  CScanSession session({"--watch", "--watch-with=inotify", "--json",
                        "--feed=journal:" + journal.Path(), strRules, m_tree.string()});
  JournalConsumer consumer;
  std::string strEntry;
  while (consumer.vecSyncs.empty() && journal.Receive(strEntry, kPatience)) {
    consumer.Take(strEntry);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
  ASSERT_EQ(consumer.vecSyncs.size(), 1u);
  EXPECT_EQ(consumer.nEntries, 2 + vecOdd.size() + 2) << "start, matches, sync";
  EXPECT_EQ(consumer.view[(m_tree / "a/long.conf").string()], strLong);
  EXPECT_EQ(consumer.view[(m_tree / "a/huge.conf").string()], strHuge);
  const vulfix_test::RunResult scan = vulfix_test::RunScan({"--sort", strRules, m_tree.string()});
  EXPECT_EQ(consumer.vecSyncs.back().second, Sha256Sum(m_dir, scan.strOut));
  // A file made while it runs: its entry too.
  WriteFile(m_tree / "b/long.conf", "x");
  ASSERT_TRUE(journal.Receive(strEntry, kPatience));
  consumer.Take(strEntry);
  EXPECT_EQ(consumer.view[(m_tree / "b/long.conf").string()], strLong);
  // One fixed id per kind of record, a different one each.
  EXPECT_EQ(consumer.setMessageIds.size(), 3u);  // start, match, sync
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  EXPECT_EQ(session.Out(), "");
  EXPECT_EQ(session.Err().find("\"event\""), std::string::npos) << session.Err();
}

// A journal that goes away and is not back by the end: the end's line of records not written
// names the journal, whose records they were, not standard output, which the feed leaves alone.
TEST_F(WatchFeedTest, RecordsAJournalAwayDidNotTakeAreSaidAsTheJournals) {
  auto pJournal =
      std::make_unique<vulfix_testkit::CJournalSocket>((m_dir / "journal.socket").string());
  ASSERT_TRUE(pJournal->Ok());
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  CScanSession session({"--watch", "--watch-with=inotify", "--json",
                        "--feed=journal:" + pJournal->Path(), strRules, m_tree.string()});
  JournalConsumer consumer;
  std::string strEntry;
  while (consumer.vecSyncs.empty() && pJournal->Receive(strEntry, kPatience)) {
    consumer.Take(strEntry);
  }
  ASSERT_EQ(consumer.vecSyncs.size(), 1u);
  pJournal.reset();  // closed, its file removed
  WriteFile(m_tree / "late/hit.conf", "x");
  // The watch holds the match, its record waiting for the journal: its state line says so.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool bHeld = false;
  while (!bHeld && std::chrono::steady_clock::now() < deadline) {
    session.Signal(SIGUSR1);
    const std::size_t nSeen = session.Err().size();
    session.WaitFor(
        [nSeen](const std::string&, const std::string& strErr) {
          return strErr.find("\"log\":\"state\"", nSeen) != std::string::npos;
        },
        kPatience);
    const std::size_t nState = session.Err().rfind("\"log\":\"state\"");
    bHeld = nState != std::string::npos && nState >= nSeen &&
            session.Err().find("\"live\":1,", nState) != std::string::npos;
  }
  ASSERT_TRUE(bHeld) << session.Err();
  session.Signal(SIGTERM);
  session.Finish();
  EXPECT_NE(session.Err().find(" bytes) not written: the journal did not take them before the "
                               "watch ended"),
            std::string::npos)
      << session.Err();
  EXPECT_EQ(session.Err().find("standard output"), std::string::npos) << session.Err();
  EXPECT_EQ(session.Out(), "");
}

// A journal restarted under the watch loses what it had taken and not yet kept: here the record
// of a file made just before (never read, as a journal that stops before it keeps it). Once the
// watch's records reach the journal again, it sends the whole live set again, a snapshot of
// cause "journal" up to its sync, from which a reader that missed records rebuilds the set: that
// of a fresh scan. Each time it comes back, twice here.
TEST_F(WatchFeedTest, AJournalThatCameBackIsSentTheWholeLiveSetAgain) {
  const std::string strPath = (m_dir / "journal.socket").string();
  auto pJournal = std::make_unique<vulfix_testkit::CJournalSocket>(strPath);
  ASSERT_TRUE(pJournal->Ok());
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  WriteFile(m_tree / "a/hit.conf", "x");
  CScanSession session({"--watch", "--watch-with=inotify", "--json", "--feed=journal:" + strPath,
                        strRules, m_tree.string()});
  // Each entry's record: its event, its path or cause, its seq.
  struct Record {
    std::string strEvent;
    std::string strPathOrCause;
    long long nSeq = -1;
    std::string strSha256;
  };
  const auto next = [&pJournal](Record& record) {
    std::string strEntry;
    if (!pJournal->Receive(strEntry, kPatience)) {
      return false;
    }
    JournalFields fields;
    EXPECT_TRUE(vulfix_testkit::DecodeJournalEntry(strEntry, fields));
    rapidjson::Document json;
    const std::string strMessage = vulfix_testkit::FieldOf(fields, "MESSAGE");
    EXPECT_FALSE(json.Parse(strMessage.c_str(), strMessage.size()).HasParseError());
    record.strEvent = json["event"].GetString();
    record.strPathOrCause = json.HasMember("path")    ? json["path"].GetString()
                            : json.HasMember("cause") ? json["cause"].GetString()
                                                      : "";
    record.nSeq = json["seq"].GetInt64();
    record.strSha256 = json.HasMember("sha256") ? json["sha256"].GetString() : "";
    return true;
  };
  Record record;
  while (record.strEvent != "sync") {
    ASSERT_TRUE(next(record));
  }
  for (int nRound = 0; nRound < 2; ++nRound) {
    SCOPED_TRACE(nRound);
    const fs::path lost = m_tree / ("lost" + std::to_string(nRound)) / "hit.conf";
    const fs::path after = m_tree / ("after" + std::to_string(nRound)) / "hit.conf";
    WriteFile(lost, "x");
    // Its record reaches the journal, which stops before it is read: its queue goes with it.
    pollfd queued = {pJournal->Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&queued, 1, static_cast<int>(kPatience / std::chrono::milliseconds(1))), 1);
    pJournal.reset();
    pJournal = std::make_unique<vulfix_testkit::CJournalSocket>(strPath);
    ASSERT_TRUE(pJournal->Ok());
    WriteFile(after, "x");  // the watch finds the journal back when it writes this one's record
    ASSERT_TRUE(next(record));
    const long long nFirstSeq = record.nSeq;
    std::set<std::string> setSeen = {record.strPathOrCause};
    while (record.strEvent != "snapshot") {
      ASSERT_TRUE(next(record)) << "no snapshot after the journal came back";
      setSeen.insert(record.strPathOrCause);
    }
    EXPECT_EQ(record.strPathOrCause, "journal");
    EXPECT_GT(nFirstSeq, 0);
    EXPECT_EQ(setSeen.count(after.string()), 1u);
    std::set<std::string> setSnapshot;
    ASSERT_TRUE(next(record));
    while (record.strEvent == "match") {
      setSnapshot.insert(record.strPathOrCause);
      ASSERT_TRUE(next(record));
    }
    EXPECT_EQ(record.strEvent, "sync");
    std::set<std::string> setExpected = {(m_tree / "a/hit.conf").string()};
    for (int n = 0; n <= nRound; ++n) {
      setExpected.insert((m_tree / ("lost" + std::to_string(n)) / "hit.conf").string());
      setExpected.insert((m_tree / ("after" + std::to_string(n)) / "hit.conf").string());
    }
    EXPECT_EQ(setSnapshot, setExpected);
    const vulfix_test::RunResult scan = vulfix_test::RunScan({"--sort", strRules, m_tree.string()});
    EXPECT_EQ(record.strSha256, Sha256Sum(m_dir, scan.strOut));
  }
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  EXPECT_NE(session.Err().find("\"log\":\"snapshot\""), std::string::npos) << session.Err();
}

// A match whose record the journal's readers could not carry on whole (a rule text of 5 MiB) goes
// as a "toolong" record: its path, the rule text's SHA-256 and size, and a sync that counts it;
// a shorter one beside it goes whole. The last record says why the watch ended: a signal, or no
// root left.
TEST_F(WatchFeedTest, ARecordTooLongToCarryGoesAsItsDigestAndTheLastSaysWhyTheWatchEnded) {
  const std::string strBig((std::size_t{5} << 20) + 1, 'B');
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, "{\"big.conf\":\"" + strBig + "\",\"small.conf\":\"S\"}");
  WriteFile(m_tree / "big.conf", "x");
  WriteFile(m_tree / "small.conf", "x");
  const std::string strBigDigest = Sha256Sum(m_dir, strBig);
  for (const std::string strEnd : {"signal", "roots"}) {
    SCOPED_TRACE(strEnd);
    vulfix_testkit::CJournalSocket journal((m_dir / ("journal-" + strEnd)).string());
    ASSERT_TRUE(journal.Ok());
    CScanSession session({"--watch", "--watch-with=inotify", "--json",
                          "--feed=journal:" + journal.Path(), strRules, m_tree.string()});
    JournalConsumer consumer;
    std::string strEntry;
    while (consumer.vecSyncs.empty() && journal.Receive(strEntry, kPatience)) {
      EXPECT_LE(strEntry.size(), std::size_t{1} << 20) << "an entry of the 5 MiB text";
      consumer.Take(strEntry);
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
    }
    ASSERT_EQ(consumer.vecSyncs.size(), 1u);
    EXPECT_EQ(consumer.vecSyncs.back().first, 2u) << "the match too long is live";
    EXPECT_EQ(
        consumer.tooLong,
        (std::map<std::string, std::string>{
            {(m_tree / "big.conf").string(), strBigDigest + " " + std::to_string(strBig.size())}}));
    EXPECT_EQ(consumer.view[(m_tree / "small.conf").string()], "S");
    if (strEnd == "signal") {
      session.Signal(SIGTERM);
    } else {
      fs::rename(m_tree, m_dir / "gone");
    }
    while (consumer.strStopReason.empty() && journal.Receive(strEntry, kPatience)) {
      consumer.Take(strEntry);  // with no root left, its matches withdrawn first
    }
    EXPECT_EQ(consumer.strStopReason, strEnd);
    session.Finish();
    if (strEnd == "roots") {
      fs::rename(m_dir / "gone", m_tree);
    }
  }
}

// A feed into a file is the stream standard output would carry, appended to what the file held;
// the generation counted in $STATE_DIRECTORY's first directory grows with each run.
TEST_F(WatchFeedTest, AFileFeedIsAppendedToAndEachRunIsALaterGeneration) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  WriteFile(m_tree / "hit.conf", "x");
  const fs::path feed = m_dir / "feed.jsonl";
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  WriteFile(feed, "kept\n");
  for (int nRun = 1; nRun <= 2; ++nRun) {
    CScanSession session(
        {"--watch", "--json", "--feed=" + feed.string(), strRules, m_tree.string()},
        {"STATE_DIRECTORY=" + state.string() + ":" + (m_dir / "other").string()});
    ASSERT_TRUE(session.WaitFor(
        [&](const std::string&, const std::string& strErr) {
          return strErr.find("\"log\":\"load\"") != std::string::npos;
        },
        kPatience))
        << session.Err();
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 0) << session.Err();
    EXPECT_EQ(session.Out(), "");
  }
  std::ifstream in(feed);
  std::vector<std::string> vecLines;
  for (std::string strLine; std::getline(in, strLine);) {
    vecLines.push_back(strLine);
  }
  // Kept, then start, match, sync, stop; then a start that continues the first run (its live
  // set, kept in the state directory, is as it was), its sync, and its stop.
  ASSERT_EQ(vecLines.size(), 8u);
  EXPECT_EQ(vecLines[0], "kept");
  long long nGenerations[2] = {};
  int nRun = -1;
  long long nSeq = 0;
  std::string strFirstInstance;
  for (std::size_t n = 1; n < vecLines.size(); ++n) {
    rapidjson::Document record;
    ASSERT_FALSE(record.Parse(vecLines[n].c_str()).HasParseError()) << vecLines[n];
    if (std::string(record["event"].GetString()) == "start") {
      // The first in a new directory the clock's, the next counted.
      ++nRun;
      ASSERT_LT(nRun, 2);
      nSeq = 0;
      nGenerations[nRun] = record["generation"].GetInt64();
      EXPECT_EQ(record["generation_from"].GetString(), std::string(nRun == 0 ? "clock" : "count"));
      if (nRun == 0) {
        strFirstInstance = record["instance"].GetString();
      } else {
        ASSERT_TRUE(record.HasMember("continues")) << vecLines[n];
        EXPECT_EQ(record["continues"].GetString(), strFirstInstance);
        EXPECT_EQ(record["continues_live"].GetInt64(), 1);
      }
    }
    ASSERT_GE(nRun, 0);
    EXPECT_EQ(record["generation"].GetInt64(), nGenerations[nRun]) << vecLines[n];
    EXPECT_EQ(record["seq"].GetInt64(), nSeq++) << vecLines[n];
    EXPECT_EQ(std::string(record["host"].GetString()).empty(), false);
  }
  EXPECT_GT(nGenerations[1], nGenerations[0]);
  std::ifstream generation(state / "generation");
  std::string strGeneration;
  std::getline(generation, strGeneration);
  EXPECT_EQ(strGeneration, std::to_string(nGenerations[1]));
}

// Text records take the form a scan's do, framed by their transport: into the journal each is an
// entry whose MESSAGE is the plain record, without its end and without the highlight --color
// asks for (PATH<TAB>RULE, a withdrawal PATH<TAB>\withdrawn), VULFIX_PATH and VULFIX_RULE its raw
// bytes; into a file they are a stream, the key highlighted as asked and each record ended by a
// NUL with -0.
TEST_F(WatchFeedTest, TextRecordsAreFramedByTheirTransport) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"T"})");
  const std::string strPath = (m_tree / "a/hit.conf").string();
  WriteFile(strPath, "x");
  vulfix_testkit::CJournalSocket journal((m_dir / "journal.socket").string());
  ASSERT_TRUE(journal.Ok());
  {
    CScanSession session({"--watch", "--watch-with=inotify", "--color=always", "-0",
                          "--feed=journal:" + journal.Path(), strRules, m_tree.string()});
    const auto next = [&journal] {
      std::string strEntry;
      JournalFields fields;
      EXPECT_TRUE(journal.Receive(strEntry, kPatience));
      EXPECT_TRUE(vulfix_testkit::DecodeJournalEntry(strEntry, fields)) << strEntry;
      return fields;
    };
    const JournalFields matched = next();
    EXPECT_EQ(vulfix_testkit::FieldOf(matched, "MESSAGE"), strPath + "\tT");
    EXPECT_EQ(vulfix_testkit::FieldOf(matched, "VULFIX_EVENT"), "match");
    EXPECT_EQ(vulfix_testkit::FieldOf(matched, "VULFIX_PATH"), strPath);
    EXPECT_EQ(vulfix_testkit::FieldOf(matched, "VULFIX_RULE"), "T");
    fs::remove(strPath);
    const JournalFields cleared = next();
    EXPECT_EQ(vulfix_testkit::FieldOf(cleared, "MESSAGE"), strPath + "\t\\withdrawn");
    EXPECT_EQ(vulfix_testkit::FieldOf(cleared, "VULFIX_EVENT"), "clear");
    session.Signal(SIGTERM);
    EXPECT_LE(session.Finish(), 1) << session.Err();
    EXPECT_EQ(session.Out(), "");
  }
  WriteFile(strPath, "x");
  const fs::path feed = m_dir / "feed.txt";
  WriteFile(feed, "");
  // Written to, as the kernel tells it.
  const int nWritten = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(nWritten, feed.c_str(), IN_MODIFY), 0);
  CScanSession session({"--watch", "--watch-with=inotify", "--color=always", "-0",
                        "--feed=" + feed.string(), strRules, m_tree.string()});
  pollfd written{nWritten, POLLIN, 0};
  EXPECT_EQ(poll(&written, 1, static_cast<int>(kPatience.count() * 1000)), 1);
  close(nWritten);
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  std::ifstream in(feed, std::ios::binary);
  const std::string strFeed((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(strFeed.empty());
  EXPECT_EQ(strFeed.back(), '\0') << strFeed;
  EXPECT_EQ(strFeed.find('\n'), std::string::npos) << strFeed;
  EXPECT_NE(strFeed.find("\x1b["), std::string::npos) << "no highlight: " << strFeed;
}

// The start record of a watch's standard output, parsed.
rapidjson::Document StartRecord(const std::string& strOut) {
  rapidjson::Document record;
  const std::size_t nAt = strOut.find("{\"event\":\"start\"");
  if (nAt != std::string::npos) {
    record.Parse(strOut.substr(nAt, strOut.find('\n', nAt) - nAt).c_str());
  }
  return record;
}

// Two processes that start watches at once on one state directory, 40 times each: 80
// generations, none the same, every one counted but the first (in a new directory), and each
// start that began after another had ended taken for newer by the fleet's rule (a higher
// generation, or the same and a later start).
TEST_F(WatchFeedTest, ConcurrencyEightyStartsOnASharedStateDirectoryAreEachLater) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  WriteFile(m_tree / "hit.conf", "x");
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  fs::permissions(state, fs::perms(0755));
  struct Run {
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point ended;
    long long nGeneration = -1;
    std::string strFrom;
  };
  constexpr int kRuns = 40;
  std::vector<Run> vecRuns[2];
  const auto starts = [&](std::vector<Run>& vecOut) {
    for (int n = 0; n < kRuns; ++n) {
      Run run;
      run.began = std::chrono::steady_clock::now();
      CScanSession session(
          {"--watch", "--json", "--state-directory=" + state.string(), strRules, m_tree.string()});
      session.ReadUntil("{\"event\":\"start\"", kPatience);
      const rapidjson::Document record = StartRecord(session.Out());
      session.Signal(SIGTERM);  // in its first walk, or after it
      const int nExit = session.Finish();
      EXPECT_TRUE(nExit == 0 || nExit == 1) << nExit << "\n" << session.Err();
      run.ended = std::chrono::steady_clock::now();
      if (record.IsObject() && record.HasMember("generation")) {
        run.nGeneration = record["generation"].GetInt64();
        run.strFrom = record["generation_from"].GetString();
      }
      EXPECT_EQ(session.Err().find("generation"), std::string::npos) << session.Err();
      vecOut.push_back(run);
    }
  };
  std::thread other([&] { starts(vecRuns[1]); });
  starts(vecRuns[0]);
  other.join();
  std::vector<Run> vecAll = vecRuns[0];
  vecAll.insert(vecAll.end(), vecRuns[1].begin(), vecRuns[1].end());
  std::set<long long> setGenerations;
  int nCounted = 0;
  for (const Run& run : vecAll) {
    EXPECT_GT(run.nGeneration, 0);
    setGenerations.insert(run.nGeneration);
    nCounted += run.strFrom == "count" ? 1 : 0;
  }
  EXPECT_EQ(setGenerations.size(), vecAll.size()) << "two starts of one generation";
  EXPECT_EQ(nCounted, 2 * kRuns - 1) << "all but the first, in a new directory";
  int nBelow = 0;
  for (const Run& earlier : vecAll) {
    for (const Run& later : vecAll) {
      nBelow += earlier.ended < later.began && later.nGeneration <= earlier.nGeneration ? 1 : 0;
    }
  }
  EXPECT_EQ(nBelow, 0) << "starts given a generation at or below an earlier one's";
}

// A generation that cannot be counted (a FIFO where it is kept, /dev/zero behind a link) is the
// clock's: the watch says why on standard error, its start record says "clock", later than the
// run before, and the one after counts again from it. Nothing blocks on the FIFO.
TEST_F(WatchFeedTest, AGenerationThatCannotBeCountedIsTheClocksAndSaidSo) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  fs::permissions(state, fs::perms(0755));
  const fs::path file = state / "generation";
  const struct {
    const char* pszName;
    std::function<void()> plant;
    const char* pszSaid;
  } kCases[] = {
      {"a FIFO", [&] { mkfifo(file.c_str(), 0644); }, "not a plain file (a FIFO)"},
      {"/dev/zero behind a link", [&] { fs::create_symlink("/dev/zero", file); },
       "not a plain file (a symbolic link)"},
  };
  long long nLast = 0;
  const auto start = [&](const std::string& strFrom, const char* pszSaid) {
    CScanSession session(
        {"--watch", "--json", "--state-directory=" + state.string(), strRules, m_tree.string()});
    session.ReadUntil("{\"event\":\"start\"", kPatience);
    const rapidjson::Document record = StartRecord(session.Out());
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 1) << session.Err();
    ASSERT_TRUE(record.IsObject()) << session.Out();
    EXPECT_EQ(record["generation_from"].GetString(), strFrom) << session.Out();
    EXPECT_GT(record["generation"].GetInt64(), nLast);
    nLast = record["generation"].GetInt64();
    const std::string strSaid = std::string("\"log\":\"generation\"");
    if (pszSaid != nullptr) {
      EXPECT_NE(session.Err().find(strSaid), std::string::npos) << session.Err();
      EXPECT_NE(session.Err().find(pszSaid), std::string::npos) << session.Err();
      EXPECT_NE(session.Err().find("it is the clock's, " + std::to_string(nLast)),
                std::string::npos)
          << session.Err();
    } else {
      EXPECT_EQ(session.Err().find(strSaid), std::string::npos) << session.Err();
    }
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.pszName);
    fs::remove(file);
    start("clock", nullptr);  // a new directory's first
    start("count", nullptr);
    fs::remove(file);
    test.plant();
    start("clock", test.pszSaid);
    start("count", nullptr);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  }
}

// A state directory others may change is refused before anything is written: status 2, why,
// and no record.
TEST_F(WatchFeedTest, AStateDirectoryOthersMayChangeIsRefusedAtTheStart) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give a directory to another user";
  }
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  WriteFile(m_tree / "hit.conf", "x");
  const fs::path open = m_dir / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(01777));
  const fs::path theirs = m_dir / "theirs";
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms(0755));
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  fs::create_directories(m_dir / "mine");
  fs::permissions(m_dir / "mine", fs::perms(0755));
  fs::create_directory_symlink(m_dir / "mine", open / "link");
  // Ours, below a directory its group may write.
  const fs::path shared = m_dir / "shared";
  fs::create_directories(shared / "state");
  fs::permissions(shared, fs::perms(0775));
  fs::permissions(shared / "state", fs::perms(0755));
  const struct {
    fs::path dir;
    std::string strSaid;
  } kCases[] = {
      {open, ": its group or others may write it (mode 1777)"},
      {theirs, ": owned by uid 65534, not by the watch's user (uid 0)"},
      {open / "link", ": a symbolic link in " + open.string() + ", a directory others may change"},
      {shared / "state",
       ": " + shared.string() + ", a directory above it, others may change (uid 0, mode 0775)"},
  };
  for (const auto& test : kCases) {
    const vulfix_test::RunResult run = vulfix_test::RunScan(
        {"--watch", "--json", "--state-directory=" + test.dir.string(), strRules, m_tree.string()});
    EXPECT_EQ(run.nExit, 6) << test.dir << ": a configuration to mend";
    EXPECT_NE(
        run.strErr.find("cannot use the state directory: " + test.dir.string() + test.strSaid),
        std::string::npos)
        << run.strErr;
    EXPECT_EQ(run.strOut, "") << "no record";
    EXPECT_FALSE(fs::exists(test.dir / "generation"));
  }
  EXPECT_TRUE(fs::is_empty(m_dir / "mine"));
}

// The text a sync's digest is of, made from the manual's table alone: for each match in
// byte-wise order of its path, the escaped path, a tab, the escaped rule, a newline.
std::string DigestedText(const std::map<std::string, std::string>& view) {
  const auto escaped = [](const std::string& strIn) {
    static const char kHex[] = "0123456789abcdef";
    std::string strOut;
    for (std::size_t n = 0; n < strIn.size(); ++n) {
      const auto byte = static_cast<unsigned char>(strIn[n]);
      const auto hex = [&](unsigned char b) {
        strOut += "\\x";
        strOut += kHex[b >> 4];
        strOut += kHex[b & 15];
      };
      if (byte == '\\') {
        strOut += "\\\\";
      } else if (byte == '\t') {
        strOut += "\\t";
      } else if (byte == '\n') {
        strOut += "\\n";
      } else if (byte == '\r') {
        strOut += "\\r";
      } else if (byte < 0x20 || byte == 0x7F) {
        hex(byte);
      } else if (byte == 0xC2 && n + 1 < strIn.size() &&
                 static_cast<unsigned char>(strIn[n + 1]) >= 0x80 &&
                 static_cast<unsigned char>(strIn[n + 1]) <= 0x9F) {
        hex(byte);
        hex(static_cast<unsigned char>(strIn[++n]));
      } else {
        strOut += static_cast<char>(byte);
      }
    }
    return strOut;
  };
  std::string strText;
  for (const auto& [strPath, strRule] : view) {  // std::map: byte-wise, as unsigned bytes
    strText += escaped(strPath) + "\t" + escaped(strRule) + "\n";
  }
  return strText;
}

// A consumer verifies a sync from the records alone, escaping as the manual's table says, on
// paths of every byte there may be in a name and a rule text of every class; no record carries
// DEL or a C1 control raw.
TEST_F(WatchFeedTest, ASyncIsVerifiedFromTheRecordsAloneWhateverTheBytes) {
  std::vector<std::string> vecNames;
  for (int nByte = 1; nByte < 256; ++nByte) {
    if (nByte != '/' && nByte != '.') {
      vecNames.push_back("n" + std::string(1, static_cast<char>(nByte)));
    }
  }
  for (const char* pszPair : {"\xc2\x80", "\xc2\x85", "\xc2\x9b", "\xc2\x9f", "\xc2\xa0", "\xc2"}) {
    vecNames.push_back(std::string("c1") + pszPair + "end");
  }
  for (const std::string& strName : vecNames) {
    WriteFile(m_tree / strName / "odd.conf", "x");
  }
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"odd.conf":"r\t\n\r\\\u0001\u001f\u007f\u0085\u009b\u00a0\u00e9 x"})");
  CScanSession session({"--watch", "--json", strRules, m_tree.string()});
  ASSERT_TRUE(session.WaitFor(
      [](const std::string& strOut, const std::string&) {
        return strOut.find("\"event\":\"sync\"") != std::string::npos;
      },
      kPatience))
      << session.Err();
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  std::map<std::string, std::string> view;
  std::string strDigest;
  std::istringstream in(session.Out());
  for (std::string strLine; std::getline(in, strLine);) {
    EXPECT_EQ(strLine.find('\x7f'), std::string::npos) << strLine;
    for (std::size_t n = strLine.find('\xc2'); n != std::string::npos;
         n = strLine.find('\xc2', n + 1)) {
      EXPECT_FALSE(n + 1 < strLine.size() && (strLine[n + 1] & 0xE0) == 0x80) << strLine;
    }
    rapidjson::Document record;
    ASSERT_FALSE(record.Parse(strLine.c_str(), strLine.size()).HasParseError()) << strLine;
    const std::string strEvent = record["event"].GetString();
    if (strEvent == "match") {
      view[RawField(record, "path")] = RawField(record, "rule");
    } else if (strEvent == "sync") {
      strDigest = record["sha256"].GetString();
    }
  }
  ASSERT_EQ(view.size(), vecNames.size());
  EXPECT_EQ(view.begin()->second, "r\t\n\r\\\x01\x1f\x7f\xc2\x85\xc2\x9b\xc2\xa0\xc3\xa9 x");
  EXPECT_EQ(strDigest, Sha256Sum(m_dir, DigestedText(view)));
}

// --json=ecs: the Elastic Common Schema's fields. The snapshot's matches and the sync are states,
// what changes after it events (a path that comes to match a creation, one whose rule changes or
// whose file's attributes do a change, one whose file is deleted a deletion; the start and the stop
// the process's), event.action the reason, vulfix.event the native kind; event.sequence
// counts without gaps; rule.version is the digest of the document in force, a reload's new one for
// the matches its walk changes; the host and the run are host.* and agent.ephemeral_id.
TEST_F(WatchFeedTest, TheEcsFormSaysWhatTheSchemaAsks) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  WriteFile(m_tree / "a/hit.conf", "x");
  CScanSession session({"--watch", "--json=ecs", strRules, m_tree.string()});
  std::size_t nRead = 0;
  long long nSequence = -1;
  std::string strInstance;
  // The next record, once it has come.
  const auto next = [&](rapidjson::Document& record) {
    ASSERT_TRUE(session.WaitFor(
        [&](const std::string& strOut, const std::string&) {
          return strOut.find('\n', nRead) != std::string::npos;
        },
        kPatience))
        << session.Out();
    const std::size_t nEnd = session.Out().find('\n', nRead);
    const std::string strLine = session.Out().substr(nRead, nEnd - nRead);
    nRead = nEnd + 1;
    ASSERT_FALSE(record.Parse(strLine.c_str()).HasParseError()) << strLine;
    ASSERT_TRUE(record.HasMember("@timestamp") && record.HasMember("event") &&
                record["event"].IsObject() && record.HasMember("host") && record.HasMember("agent"))
        << strLine;
    EXPECT_EQ(record["event"]["sequence"].GetInt64(), nSequence + 1) << strLine;
    nSequence = record["event"]["sequence"].GetInt64();
    const std::string strKind = record["vulfix"]["event"].GetString();
    EXPECT_EQ(std::string(record["event"]["category"][0].GetString()),
              strKind == "start" || strKind == "stop" ? "process" : "file");
    EXPECT_FALSE(std::string(record["host"]["name"].GetString()).empty());
    const std::string strAgent = record["agent"]["ephemeral_id"].GetString();
    EXPECT_EQ(strAgent.size(), 32u);
    EXPECT_TRUE(strInstance.empty() || strAgent == strInstance) << strLine;
    strInstance = strAgent;
  };
  const auto expect = [](const rapidjson::Document& record, const char* pszAction,
                         const char* pszKind) {
    EXPECT_EQ(std::string(record["event"]["action"].GetString()), pszAction);
    EXPECT_EQ(std::string(record["event"]["kind"].GetString()), pszKind);
  };
  const std::string strFirst = Sha256Sum(m_dir, R"({"hit.conf":"H"})");
  rapidjson::Document record;
  next(record);
  expect(record, "start", "event");
  EXPECT_EQ(record["rule"]["version"].GetString(), strFirst);
  EXPECT_EQ(record["vulfix"]["rules"].GetInt(), 1);
  next(record);
  expect(record, "match", "state");
  EXPECT_EQ(record["file"]["path"].GetString(), (m_tree / "a/hit.conf").string());
  EXPECT_EQ(std::string(record["file"]["name"].GetString()), "hit.conf");
  EXPECT_EQ(record["file"]["directory"].GetString(), (m_tree / "a").string());
  EXPECT_EQ(std::string(record["rule"]["name"].GetString()), "H");
  EXPECT_EQ(record["rule"]["version"].GetString(), strFirst);
  next(record);
  expect(record, "sync", "state");
  EXPECT_EQ(record["vulfix"]["live"].GetInt(), 1);
  WriteFile(m_tree / "b/hit.conf", "x");
  next(record);
  expect(record, "created", "event");  // the reason is the action; the record's kind is vulfix's
  EXPECT_EQ(std::string(record["vulfix"]["event"].GetString()), "match");
  EXPECT_EQ(std::string(record["event"]["type"][0].GetString()), "creation");
  EXPECT_EQ(record["file"]["size"].GetInt64(), 1);
  EXPECT_EQ(std::string(record["file"]["type"].GetString()), "file");
  chmod((m_tree / "b/hit.conf").c_str(), 0600);
  next(record);
  expect(record, "attributes", "event");
  EXPECT_EQ(std::string(record["vulfix"]["event"].GetString()), "change");
  EXPECT_EQ(std::string(record["event"]["type"][0].GetString()), "change");
  EXPECT_EQ(std::string(record["file"]["mode"].GetString()), "0600");
  EXPECT_EQ(std::string(record["vulfix"]["before"]["mode"].GetString()), "0644");
  fs::remove(m_tree / "b/hit.conf");
  next(record);
  expect(record, "deleted", "event");
  EXPECT_EQ(std::string(record["vulfix"]["event"].GetString()), "clear");
  EXPECT_EQ(std::string(record["event"]["type"][0].GetString()), "deletion");
  EXPECT_EQ(record["file"]["path"].GetString(), (m_tree / "b/hit.conf").string());
  EXPECT_FALSE(record.HasMember("rule"));
  WriteFile(strRules, R"({"hit.conf":"H2"})");  // a reload: the match's rule changes
  next(record);
  expect(record, "rules", "event");
  EXPECT_EQ(std::string(record["vulfix"]["event"].GetString()), "match");
  EXPECT_EQ(std::string(record["event"]["type"][0].GetString()), "change");
  EXPECT_EQ(std::string(record["rule"]["name"].GetString()), "H2");
  EXPECT_EQ(record["rule"]["version"].GetString(), Sha256Sum(m_dir, R"({"hit.conf":"H2"})"));
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
}

// The schema's field reference kept in the tests (tests/data/ecs): each field's type, the allowed
// values of event.kind, and the event.type values each event.category expects.
struct EcsReference {
  std::map<std::string, std::string> fields;
  std::set<std::string> kinds;
  std::map<std::string, std::set<std::string>> types;
};

EcsReference ReadEcsReference() {
  EcsReference reference;
  std::ifstream in(MORVIL_ECS_REFERENCE);
  for (std::string strLine; std::getline(in, strLine);) {
    std::istringstream cells(strLine);
    std::string strWhat, strA, strB;
    std::getline(cells, strWhat, '\t');
    std::getline(cells, strA, '\t');
    std::getline(cells, strB, '\t');
    if (strWhat == "field") {
      reference.fields[strA] = strB;
    } else if (strWhat == "kind") {
      reference.kinds.insert(strA);
    } else if (strWhat == "category") {
      reference.types[strA].insert(strB);
    }
  }
  return reference;
}

// Every field of the ECS record `record` that is not under "vulfix": a fault for each one the
// reference has not, or of another type, and for an event.kind, event.category or event.type
// that the schema does not allow there.
std::vector<std::string> EcsFaults(const rapidjson::Value& record, const EcsReference& reference) {
  std::vector<std::string> vecFaults;
  std::function<void(const rapidjson::Value&, const std::string&)> visit =
      [&](const rapidjson::Value& value, const std::string& strName) {
        if (value.IsObject() && reference.fields.count(strName) == 0) {
          for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
            const std::string strKey = member->name.GetString();
            if (strName.empty() && strKey == "vulfix") {
              continue;  // what the schema has no field for
            }
            visit(member->value, strName.empty() ? strKey : strName + "." + strKey);
          }
          return;
        }
        const auto found = reference.fields.find(strName);
        if (found == reference.fields.end()) {
          vecFaults.push_back(strName + ": no field of the schema");
          return;
        }
        const std::string& strType = found->second;
        const auto typed = [&](const rapidjson::Value& one) {
          return strType == "long" ? one.IsInt64()
                 : strType == "date"
                     ? one.IsString() && one.GetStringLength() == 24 && one.GetString()[23] == 'Z'
                 : strType == "keyword" ? one.IsString()
                                        : false;
        };
        bool bTyped = value.IsArray() ? strType == "keyword" : typed(value);
        if (value.IsArray()) {
          for (const rapidjson::Value& one : value.GetArray()) {
            bTyped = bTyped && typed(one);
          }
        }
        if (!bTyped) {
          vecFaults.push_back(strName + ": not of the type " + strType);
        }
      };
  visit(record, "");
  const rapidjson::Value& event = record["event"];
  if (reference.kinds.count(event["kind"].GetString()) == 0) {
    vecFaults.push_back("event.kind " + std::string(event["kind"].GetString()));
  }
  for (const rapidjson::Value& category : event["category"].GetArray()) {
    const auto expected = reference.types.find(category.GetString());
    if (expected == reference.types.end()) {
      vecFaults.push_back("event.category " + std::string(category.GetString()));
      continue;
    }
    for (const rapidjson::Value& type : event["type"].GetArray()) {
      if (expected->second.count(type.GetString()) == 0) {
        vecFaults.push_back("event.type " + std::string(type.GetString()) + " of the category " +
                            category.GetString());
      }
    }
  }
  return vecFaults;
}

// Every record --json=ecs writes, each kind of it, keeps to the schema's field reference (kept
// in the tests, with its version): no field outside it but under "vulfix", each of its type,
// event.kind, event.category and event.type among the values the schema allows, and each
// category's types. file.path is absolute whatever the roots are, rule.name short, the rule's
// text under vulfix.rule; a path that is not UTF-8 is under vulfix. A scan's records too.
TEST_F(WatchFeedTest, EveryEcsFieldIsTheSchemasOrUnderVulfix) {
  const EcsReference reference = ReadEcsReference();
  ASSERT_GT(reference.fields.size(), 100u) << MORVIL_ECS_REFERENCE;
  const std::string strLong(200, 'L');
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  WriteFile(m_tree / "a/hit.conf", "x");
  WriteFile(m_tree / "bad\xff/hit.conf", "x");
  std::map<std::string, std::size_t> actions;
  std::set<std::string> types;
  const auto check = [&](const std::string& strOut) {
    std::istringstream lines(strOut);
    for (std::string strLine; std::getline(lines, strLine);) {
      rapidjson::Document record;
      ASSERT_FALSE(record.Parse(strLine.c_str()).HasParseError()) << strLine;
      for (const std::string& strFault : EcsFaults(record, reference)) {
        ADD_FAILURE() << strFault << " in " << strLine;
      }
      if (record.HasMember("vulfix") && record["vulfix"].HasMember("event")) {
        // A watch's; a scan's match has the kind as its action.
        ++actions[record["vulfix"]["event"].GetString()];
      }
      types.insert(std::string(record["event"]["category"][0].GetString()) + "/" +
                   record["event"]["type"][0].GetString());
      if (record.HasMember("file") && record["file"].HasMember("path")) {
        EXPECT_EQ(record["file"]["path"].GetString()[0], '/') << strLine;
      }
      if (record.HasMember("rule") && record["rule"].HasMember("name")) {
        EXPECT_LE(record["rule"]["name"].GetStringLength(), 64u) << strLine;
        EXPECT_TRUE(record["vulfix"].HasMember("rule")) << strLine;
      }
    }
  };
  {
    // From the tree's parent, its root written relative: file.path is absolute all the same.
    vulfix_test::RunSpec spec;
    spec.vecArgs = {"--watch", "--json=ecs", strRules, "tree"};
    spec.strCwd = m_dir.string();
    CScanSession session(spec);
    const auto waitFor = [&](const std::string& strText) {
      ASSERT_TRUE(session.WaitFor(
          [&](const std::string& strOut, const std::string&) {
            return strOut.find(strText) != std::string::npos;
          },
          kPatience))
          << strText << "\n"
          << session.Out();
    };
    waitFor("\"action\":\"sync\"");
    WriteFile(m_tree / "b/hit.conf", "x");  // a creation
    waitFor("/b/hit.conf");
    chmod((m_tree / "b/hit.conf").c_str(), 0640);  // a change of its file
    waitFor("\"action\":\"attributes\"");
    WriteFile(strRules, "{\"hit.conf\":\"" + strLong + "\\nsecond line\"}");  // changes
    waitFor("\"type\":[\"change\"]");
    fs::remove(m_tree / "b/hit.conf");  // a deletion
    waitFor("\"type\":[\"deletion\"]");
    session.Signal(SIGUSR2);  // a snapshot
    waitFor("\"action\":\"snapshot\"");
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 0) << session.Err();
    check(session.Out());
  }
  for (const char* pszAction : {"start", "match", "change", "clear", "sync", "snapshot", "stop"}) {
    EXPECT_GT(actions[pszAction], 0u) << pszAction;
  }
  for (const char* pszType : {"process/start", "file/info", "file/creation", "file/change",
                              "file/deletion", "process/end"}) {
    EXPECT_EQ(types.count(pszType), 1u) << pszType;
  }
  const vulfix_test::RunResult scan =
      vulfix_test::RunScan({"--json=ecs", strRules, m_tree.string()});
  EXPECT_EQ(scan.nExit, 0) << scan.strErr;
  EXPECT_NE(scan.strOut.find("\"dataset\":\"vulfix.scan\""), std::string::npos) << scan.strOut;
  EXPECT_NE(
      scan.strOut.find("\"vulfix\":{\"rule\":\"" + strLong + "\\nsecond line\",\"path_base64\""),
      std::string::npos)
      << scan.strOut;
  check(scan.strOut);
}

// With fanotify, a writer is named as it was while it ran, or said not known with why: one that
// had ended before its event was read (held back here, the writer reaped meanwhile) is
// "known":false with "reason":"ended", its pid given and nothing else; one still running is
// named, with its user, group and login.
TEST_F(WatchFeedTest, AWriterNotKnownSaysWhy) {
  if (const std::string strWhy = vulfix_test::FanotifyRefusal(m_tree); !strWhy.empty()) {
    GTEST_SKIP() << "fanotify: " << strWhy;
  }
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"ended.conf":"E","alive.conf":"A"})");
  const fs::path hold = m_dir / "hold";
  WriteFile(hold, "");
  vulfix_test::RunSpec spec;
  spec.strProgram = vulfix_test::HoldingHost();
  spec.vecArgs = {"--watch", "--watch-with=fanotify", "--json", strRules, m_tree.string()};
  spec.vecEnv = {"VULFIX_SCAN_TEST_HOLD_EVENTS=" + hold.string()};
  CScanSession session(spec);
  ASSERT_TRUE(session.WaitFor(
      [](const std::string& strOut, const std::string&) {
        return strOut.find("\"event\":\"sync\"") != std::string::npos;
      },
      kPatience))
      << session.Err();
  // One writer ends before its event is read; the other waits until its record has come.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t nEnded = fork();
  if (nEnded == 0) {
    std::ofstream(m_tree / "ended.conf") << "x";
    _exit(0);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(nEnded, &nStatus, 0), nEnded);
  const pid_t nAlive = fork();
  if (nAlive == 0) {
    close(fds[1]);
    std::ofstream(m_tree / "alive.conf") << "x";
    char c;
    (void)!read(fds[0], &c, 1);
    _exit(0);
  }
  close(fds[0]);
  fs::remove(hold);
  const std::string strAlive = "\"path\":\"" + (m_tree / "alive.conf").string() + "\"";
  const std::string strEnded = "\"path\":\"" + (m_tree / "ended.conf").string() + "\"";
  const bool bCame = session.WaitFor(
      [&](const std::string& strOut, const std::string&) {
        return strOut.find(strAlive) != std::string::npos &&
               strOut.find(strEnded) != std::string::npos;
      },
      kPatience);
  close(fds[1]);
  waitpid(nAlive, &nStatus, 0);
  ASSERT_TRUE(bCame) << session.Out() << session.Err();
  const auto recordOf = [&](const std::string& strPath) {
    const std::string& strOut = session.Out();
    const std::size_t nAt = strOut.rfind('\n', strOut.find(strPath)) + 1;
    rapidjson::Document record;
    record.Parse(strOut.substr(nAt, strOut.find('\n', nAt) - nAt).c_str());
    return record;
  };
  const rapidjson::Document ended = recordOf(strEnded);
  ASSERT_TRUE(ended.IsObject() && ended.HasMember("process")) << session.Out();
  EXPECT_EQ(ended["process"]["pid"].GetInt(), nEnded);
  EXPECT_FALSE(ended["process"]["known"].GetBool());
  EXPECT_EQ(std::string(ended["process"]["reason"].GetString()), "ended");
  const rapidjson::Document alive = recordOf(strAlive);
  ASSERT_TRUE(alive.IsObject() && alive.HasMember("process")) << session.Out();
  EXPECT_EQ(alive["process"]["pid"].GetInt(), nAlive);
  EXPECT_FALSE(alive["process"].HasMember("known"));
  EXPECT_EQ(alive["process"]["exe"].GetString(), fs::read_symlink("/proc/self/exe").string());
  // Its user and group as its writes were made, named as the user database's files name them,
  // and its login where it came of one (this test's own, inherited).
  EXPECT_EQ(alive["process"]["uid"].GetUint(), geteuid());
  EXPECT_EQ(alive["process"]["gid"].GetUint(), getegid());
  if (const passwd* pUser = getpwuid(geteuid())) {
    EXPECT_EQ(std::string(alive["process"]["user"].GetString()), pUser->pw_name);
  }
  if (const group* pGroup = getgrgid(getegid())) {
    EXPECT_EQ(std::string(alive["process"]["group"].GetString()), pGroup->gr_name);
  }
  unsigned long long nLoginUid = 4294967295ull;
  std::ifstream("/proc/self/loginuid") >> nLoginUid;
  EXPECT_EQ(alive["process"].HasMember("login_uid"), nLoginUid != 4294967295ull);
  if (nLoginUid != 4294967295ull) {
    EXPECT_EQ(alive["process"]["login_uid"].GetUint64(), nLoginUid);
  }
  EXPECT_FALSE(ended["process"].HasMember("uid"));
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
}

// A field of `journalctl -o json` as its bytes: a string, or an array of bytes for one that is
// not text.
std::string JournalValue(const rapidjson::Value& entry, const char* pszName) {
  if (!entry.HasMember(pszName)) {
    return {};
  }
  const rapidjson::Value& value = entry[pszName];
  if (value.IsString()) {
    return std::string(value.GetString(), value.GetStringLength());
  }
  std::string strBytes;
  if (value.IsArray()) {
    for (const rapidjson::Value& byte : value.GetArray()) {
      strBytes += static_cast<char>(byte.GetInt());
    }
  }
  return strBytes;
}

// The real journal (systemd-journald, where it is installed and this test may mount): started in
// a mount namespace of its own, with /run its own, the watch's feed sent to it, and read back with
// journalctl -o json as a collector reads it. Rule texts of 70,000 characters and of 1 MB come as
// one entry each, through the native transport, never cut (_LINE_BREAK); the fields filter.
TEST_F(WatchFeedTest, ARealJournalTakesEachRecordWhole) {
  const char* pszJournald = "/lib/systemd/systemd-journald";
  if (geteuid() != 0 || access(pszJournald, X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
      access("/usr/bin/journalctl", X_OK) != 0) {
    GTEST_SKIP() << "needs root, systemd-journald, unshare and journalctl";
  }
  const std::string strLong(70000, 'L');
  const std::string strHuge = std::string(500, 'H') + "\n" + std::string(1u << 20, 'H');
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, "{\"long.conf\":\"" + strLong + "\",\"huge.conf\":\"" +
                          std::string(500, 'H') + "\\n" + std::string(1u << 20, 'H') + "\"}");
  WriteFile(m_tree / "a/long.conf", "x");
  WriteFile(m_tree / "a/huge.conf", "x");
  // Every wait is bounded, on what the programs tell: the socket made, the load line written.
  const std::string strScript =
      "set -e\n"
      "mount -t tmpfs tmpfs /run\n"
      "mkdir -p /run/systemd/journal /run/log/journal\n"
      "\"$JOURNALD\" 2>/dev/null &\n"
      "J=$!\n"
      "V=\n"
      "trap 'kill $J $V 2>/dev/null || true' EXIT\n"
      "n=0; until [ -S /run/systemd/journal/socket ]; do n=$((n+1)); [ $n -lt 600 ]; "
      "sleep 0.05; done\n"
      "\"$SCAN\" --watch --json --feed=journal \"$RULES\" \"$TREE\" 2>\"$DIR/err\" &\n"
      "V=$!\n"
      "n=0; until grep -q '\"log\":\"load\"' \"$DIR/err\"; do n=$((n+1)); [ $n -lt 600 ]; "
      "sleep 0.05; done\n"
      "kill -TERM $V; wait $V || true\n"
      "timeout 20 journalctl --sync || true\n"
      "timeout 20 journalctl -D /run/log/journal -o json --all SYSLOG_IDENTIFIER=vulfix-scan "
      "> \"$DIR/journal.json\"\n"
      "kill $J; wait $J || true\n";
  vulfix_test::RunSpec spec;
  spec.strProgram = "/usr/bin/unshare";
  spec.vecArgs = {"-m", "--propagation", "private", "sh", "-c", strScript};
  spec.vecEnv = {"JOURNALD="s + pszJournald, "SCAN=" VULFIX_SCAN_PATH, "RULES=" + strRules,
                 "TREE=" + m_tree.string(), "DIR=" + m_dir.string()};
  const vulfix_test::RunResult run = vulfix_test::RunWith(spec);
  if (run.nExit != 0 && run.strErr.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << run.strErr;
  }
  ASSERT_EQ(run.nExit, 0) << run.strOut << run.strErr;
  std::ifstream in(m_dir / "journal.json");
  std::vector<std::string> vecEvents;
  std::map<std::string, std::string> view;
  std::string strSync;
  long long nSeq = -1;
  for (std::string strLine; std::getline(in, strLine);) {
    rapidjson::Document entry;
    ASSERT_FALSE(entry.Parse(strLine.c_str(), strLine.size()).HasParseError());
    if (!entry.HasMember("VULFIX_EVENT")) {
      continue;
    }
    EXPECT_EQ(JournalValue(entry, "_TRANSPORT"), "journal");
    EXPECT_FALSE(entry.HasMember("_LINE_BREAK")) << "an entry cut";
    const std::string strMessage = JournalValue(entry, "MESSAGE");
    rapidjson::Document record;
    ASSERT_FALSE(record.Parse(strMessage.c_str(), strMessage.size()).HasParseError())
        << strMessage.substr(0, 200);
    const std::string strEvent = record["event"].GetString();
    EXPECT_EQ(JournalValue(entry, "VULFIX_EVENT"), strEvent);
    EXPECT_EQ(record["seq"].GetInt64(), nSeq + 1);
    nSeq = record["seq"].GetInt64();
    vecEvents.push_back(strEvent);
    if (strEvent == "match") {
      const std::string strRule = record["rule"].GetString();
      EXPECT_EQ(JournalValue(entry, "VULFIX_RULE"), strRule);
      view[record["path"].GetString()] = strRule;
    } else if (strEvent == "sync") {
      strSync = record["sha256"].GetString();
    }
  }
  EXPECT_EQ(vecEvents, (std::vector<std::string>{"start", "match", "match", "sync", "stop"}));
  EXPECT_EQ(view[(m_tree / "a/long.conf").string()], strLong);
  EXPECT_EQ(view[(m_tree / "a/huge.conf").string()], strHuge);
  const vulfix_test::RunResult scan = vulfix_test::RunScan({"--sort", strRules, m_tree.string()});
  EXPECT_EQ(strSync, Sha256Sum(m_dir, scan.strOut));
}

// A rule document that cannot be read or loaded at the start is a configuration to mend, not a
// fault to start again on: exit status 6, which the units name in RestartPreventExitStatus=, and
// one line said as the run asked, a JSON error under --json with the refused document's digest
// when it could be read. Nothing is walked and no record written.
TEST_F(WatchFeedTest, ADocumentThatCannotBeLoadedAtTheStartIsAConfigurationError) {
  const std::string strBroken = (m_dir / "broken.json").string();
  WriteFile(strBroken, R"({"hit.conf":)");
  const struct {
    std::string strRules;
    std::string strWhy;
    bool bRead;
  } kCases[] = {
      {strBroken, ": line 1, column 13: ", true},
      {(m_dir / "missing.json").string(), ": No such file or directory", false},
      {"/dev/zero", ": is a character device, not a rule document", false},
  };
  for (const auto& test : kCases) {
    for (const bool bJson : {false, true}) {
      std::vector<std::string> vecArgs = {"--watch", test.strRules, m_tree.string()};
      if (bJson) {
        vecArgs.insert(vecArgs.begin() + 1, "--json");
      }
      const vulfix_test::RunResult run = vulfix_test::RunScan(vecArgs);
      EXPECT_EQ(run.nExit, 6) << test.strRules << run.strErr;
      EXPECT_EQ(run.strOut, "") << test.strRules;
      ASSERT_EQ(std::count(run.strErr.begin(), run.strErr.end(), '\n'), 1) << run.strErr;
      if (!bJson) {
        EXPECT_EQ(run.strErr.rfind("vulfix-scan: " + test.strRules + test.strWhy, 0), 0u)
            << run.strErr;
        EXPECT_NE(run.strErr.find("; nothing to watch with\n"), std::string::npos) << run.strErr;
        continue;
      }
      rapidjson::Document line;
      ASSERT_FALSE(line.Parse(run.strErr.c_str()).HasParseError()) << run.strErr;
      EXPECT_STREQ(line["level"].GetString(), "error");
      EXPECT_STREQ(line["log"].GetString(), "reject");
      EXPECT_EQ(line["document"].GetString(), test.strRules);
      EXPECT_NE(std::string(line["message"].GetString()).find(test.strWhy), std::string::npos)
          << run.strErr;
      EXPECT_EQ(line.HasMember("sha256"), test.bRead) << run.strErr;
      if (test.bRead) {
        EXPECT_EQ(line["sha256"].GetString(), Sha256Sum(m_dir, R"({"hit.conf":)"));
      }
    }
  }
  // A usage error of a watch asked for in JSON, as the units run it, is one JSON line too.
  const vulfix_test::RunResult usage =
      vulfix_test::RunScan({"--watch", "--json", "--bogus", strBroken, m_tree.string()});
  EXPECT_EQ(usage.nExit, 2);
  rapidjson::Document line;
  ASSERT_FALSE(line.Parse(usage.strErr.c_str()).HasParseError()) << usage.strErr;
  EXPECT_STREQ(line["level"].GetString(), "error");
  EXPECT_STREQ(line["message"].GetString(), "unrecognized option '--bogus'");
}

// The real journal restarted under a running watch (systemd-journald in a mount namespace of its
// own, stopped with SIGTERM, its socket refused and then gone, and started again at the same
// path, three times), with files made while it is up and while it is down: the watch keeps
// running, keeps what it writes while the journal is away and goes on with the same instance and
// seq once it is back, then sends the live set again (a snapshot, for what a journal that stopped
// may have lost). journalctl reads back one run, every seq once and in order, every file's match
// once besides the snapshots, and each snapshot the live set its records had made. Each wait is on
// what a program tells: the journal's entries, the watch's state.
TEST_F(WatchFeedTest, ARealJournalRestartedUnderTheWatchLosesAndRepeatsNothing) {
  const char* pszJournald = "/lib/systemd/systemd-journald";
  if (geteuid() != 0 || access(pszJournald, X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
      access("/usr/bin/journalctl", X_OK) != 0) {
    GTEST_SKIP() << "needs root, systemd-journald, unshare and journalctl";
  }
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  constexpr int kRounds = 7;  // up, down, up, down, up, down, up
  constexpr int kFilesEach = 30;
  const std::string strScript =
      "set -e\n"
      "mount -t tmpfs tmpfs /run\n"
      "mkdir -p /run/systemd/journal /run/log/journal\n"
      "S=/run/systemd/journal/socket\n"
      "J=\n"
      "V=\n"
      "trap 'kill $J $V 2>/dev/null || true' EXIT\n"
      "upTo() { n=0; until eval \"$1\"; do n=$((n+1)); [ $n -lt 1200 ]; sleep 0.05; done; }\n"
      "journalUp() { \"$JOURNALD\" 2>/dev/null & J=$!; upTo '[ -S $S ]'; }\n"
      // What a stopped journal leaves: its socket's file, refused, until the next one binds.
      "journalDown() { kill -TERM $J; wait $J || true; J=; }\n"
      // The paths matched, each once however many snapshots sent it again; the syncs, the first
      // walk's and one for each snapshot.
      "entries() { journalctl -D /run/log/journal -o cat --output-fields=VULFIX_PATH "
      "SYSLOG_IDENTIFIER=vulfix-scan VULFIX_EVENT=match 2>/dev/null | sort -u | wc -l; }\n"
      "syncs() { journalctl -D /run/log/journal -o cat SYSLOG_IDENTIFIER=vulfix-scan "
      "VULFIX_EVENT=sync 2>/dev/null | wc -l; }\n"
      "back=0\n"
      "live() { kill -USR1 $V; grep '\"log\":\"state\"' \"$DIR/err\" | tail -n 1 | "
      "grep -q \"\\\"live\\\":$1,\"; }\n"
      "journalUp\n"
      "\"$SCAN\" --watch --watch-with=inotify --json --feed=journal \"$RULES\" \"$TREE\" "
      "2>\"$DIR/err\" &\n"
      "V=$!\n"
      "upTo 'grep -q \"\\\"log\\\":\\\"load\\\"\" \"$DIR/err\"'\n"
      "total=0\n"
      "for round in $(seq 1 $ROUNDS); do\n"
      "  for i in $(seq 1 $EACH); do mkdir -p \"$TREE/r$round/$i\"; "
      "echo x > \"$TREE/r$round/$i/hit.conf\"; done\n"
      "  total=$((total+EACH))\n"
      "  if [ -n \"$J\" ]; then\n"
      "    upTo '[ $(entries) -ge $total ] && [ $(syncs) -gt $back ]'\n"
      "    [ $round -eq $ROUNDS ] || journalDown\n"
      "  else\n"
      "    upTo 'live $total'\n"  // the watch has them all, the journal none yet
      "    [ -S $S ] && ! [ $(entries) -ge $total ]\n"
      "    rm -f $S\n"  // gone for a moment, as between a journal's stop and the next's start
      "    upTo 'live $total'\n"
      "    journalUp\n"
      "    back=$((back+1))\n"
      "  fi\n"
      "done\n"
      "kill -TERM $V; wait $V && echo 0 > \"$DIR/status\" || echo $? > \"$DIR/status\"\n"
      "timeout 20 journalctl --sync || true\n"
      "journalctl -D /run/log/journal -o json --all SYSLOG_IDENTIFIER=vulfix-scan "
      "> \"$DIR/journal.json\"\n"
      "kill $J; wait $J || true\n";
  vulfix_test::RunSpec spec;
  spec.strProgram = "/usr/bin/unshare";
  spec.vecArgs = {"-m", "--propagation", "private", "sh", "-c", strScript};
  spec.vecEnv = {"JOURNALD="s + pszJournald,
                 "SCAN=" VULFIX_SCAN_PATH,
                 "RULES=" + strRules,
                 "TREE=" + m_tree.string(),
                 "DIR=" + m_dir.string(),
                 "ROUNDS=" + std::to_string(kRounds),
                 "EACH=" + std::to_string(kFilesEach)};
  const vulfix_test::RunResult run = vulfix_test::RunWith(spec);
  if (run.nExit != 0 && run.strErr.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << run.strErr;
  }
  std::ifstream err(m_dir / "err");
  const std::string strErr((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  ASSERT_EQ(run.nExit, 0) << run.strOut << run.strErr << strErr;
  std::ifstream status(m_dir / "status");
  std::string strStatus;
  std::getline(status, strStatus);
  EXPECT_EQ(strStatus, "0") << strErr;
  EXPECT_EQ(strErr.find("write error"), std::string::npos) << strErr;
  std::ifstream in(m_dir / "journal.json");
  std::set<std::string> setInstances;
  std::set<std::string> setMatched;
  std::vector<std::string> vecEvents;
  long long nSeq = -1;
  std::size_t nRepeated = 0;
  std::size_t nGaps = 0;
  // The snapshots the journal's returns asked for, each the live set as its records had made it.
  std::size_t nSnapshots = 0;
  bool bInSnapshot = false;
  std::set<std::string> setSnapshot;
  for (std::string strLine; std::getline(in, strLine);) {
    rapidjson::Document entry;
    ASSERT_FALSE(entry.Parse(strLine.c_str(), strLine.size()).HasParseError());
    if (!entry.HasMember("VULFIX_EVENT")) {
      continue;
    }
    const std::string strMessage = JournalValue(entry, "MESSAGE");
    rapidjson::Document record;
    ASSERT_FALSE(record.Parse(strMessage.c_str(), strMessage.size()).HasParseError());
    const long long nThis = record["seq"].GetInt64();
    nRepeated += nThis <= nSeq ? 1 : 0;
    nGaps += nThis > nSeq + 1 ? 1 : 0;
    nSeq = std::max(nSeq, nThis);
    setInstances.insert(record["instance"].GetString());
    const std::string strEvent = record["event"].GetString();
    if (vecEvents.empty() || vecEvents.back() != strEvent) {
      vecEvents.push_back(strEvent);
    }
    if (strEvent == "snapshot") {
      EXPECT_FALSE(bInSnapshot);
      EXPECT_STREQ(record["cause"].GetString(), "journal");
      ++nSnapshots;
      bInSnapshot = true;
      setSnapshot.clear();
    } else if (strEvent == "match" && bInSnapshot) {
      setSnapshot.insert(record["path"].GetString());
    } else if (strEvent == "match") {
      nRepeated += setMatched.insert(record["path"].GetString()).second ? 0u : 1u;
    } else if (strEvent == "sync" && bInSnapshot) {
      bInSnapshot = false;
      EXPECT_EQ(setSnapshot, setMatched) << "snapshot " << nSnapshots;
    }
  }
  EXPECT_EQ(nRepeated, 0u);
  EXPECT_EQ(nGaps, 0u);
  EXPECT_EQ(setInstances.size(), 1u);
  // Once each time the journal came back.
  EXPECT_EQ(nSnapshots, std::size_t{kRounds / 2});
  EXPECT_FALSE(bInSnapshot);
  EXPECT_EQ(vecEvents.front(), "start");
  EXPECT_EQ(vecEvents.back(), "stop");
  EXPECT_EQ(setMatched.size(), std::size_t{kRounds * kFilesEach});
  for (int nRound = 1; nRound <= kRounds; ++nRound) {
    for (int n = 1; n <= kFilesEach; ++n) {
      const std::string strPath =
          (m_tree / ("r" + std::to_string(nRound)) / std::to_string(n) / "hit.conf").string();
      EXPECT_EQ(setMatched.count(strPath), 1u) << strPath;
    }
  }
}

// A feed that cannot be opened is an error before anything is walked.
TEST_F(WatchFeedTest, AFeedThatCannotBeOpenedIsAnErrorAtOnce) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  const struct {
    std::string strFeed;
    std::string strSaid;
  } kCases[] = {
      {"journal:" + (m_dir / "nobody.socket").string(), "cannot write the feed: the journal: "},
      {(m_dir / "no/such/dir/feed").string(), "cannot write the feed: "},
      {"fd:987", "cannot write the feed: fd:987: "},
      {"fd:x", "fd:N needs a descriptor's number"},
      {"journal:relative", "journal:SOCKET needs the socket's absolute path"},
  };
  for (const auto& test : kCases) {
    const vulfix_test::RunResult run = vulfix_test::RunScan(
        {"--watch", "--json", "--feed=" + test.strFeed, strRules, m_tree.string()});
    EXPECT_EQ(run.nExit, 2) << test.strFeed;
    EXPECT_NE(run.strErr.find(test.strSaid), std::string::npos) << run.strErr;
    EXPECT_EQ(run.strOut, "") << test.strFeed;
  }
  const vulfix_test::RunResult scan =
      vulfix_test::RunScan({"--feed=journal", strRules, m_tree.string()});
  EXPECT_EQ(scan.nExit, 2);
  EXPECT_NE(scan.strErr.find("--feed works with --watch only"), std::string::npos) << scan.strErr;
}

}  // namespace
