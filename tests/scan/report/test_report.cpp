// Records and the printer, messages and the progress line: escaping, JSON and base64, the journal's
// priorities.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "report/HostPage.h"
#include "report/HostView.h"
#include "report/Messages.h"
#include "report/Output.h"
#include "report/Printer.h"
#include "report/RecordWriter.h"

namespace {

using namespace std::string_literals;

TEST(OutputTest, EscapingKeepsARecordOnOneLine) {
  const struct {
    std::string strIn;
    const char* pszOut;
  } cases[] = {
      {"plain/path.txt", "plain/path.txt"},
      {"tab\there", "tab\\there"},
      {"new\nline\r", "new\\nline\\r"},
      {"back\\slash", "back\\\\slash"},
      {"nul\0x\x1f\x7f"s, "nul\\x00x\\x1f\\x7f"},
      {"\xC3\xA9 \xFF", "\xC3\xA9 \xFF"},
      // C1 controls (U+0085, U+009B) escaped; U+00A0 and a C2 at the very end left alone.
      {"a\xC2\x85"
       "b\xC2\x9B"
       "31m",
       "a\\xc2\\x85b\\xc2\\x9b31m"},
      {"\xC2\xA0|\xC2", "\xC2\xA0|\xC2"},
  };
  for (const auto& test : cases) {
    std::string strOut;
    vulfix_scan::AppendEscaped(strOut, test.strIn);
    EXPECT_EQ(strOut, test.pszOut);
  }
  std::string strMarked;
  vulfix_scan::AppendEscapedMarked(strMarked, "/a\t/key/b", 3, 5);
  EXPECT_EQ(strMarked, "/a\\t\033[1;31m/key/\033[0mb");
}

TEST(OutputTest, JsonFieldsAreValidUtf8OrBase64) {
  const struct {
    std::string strIn;
    bool bValid;
    const char* pszField;
  } cases[] = {
      {"/etc/app.conf", true, R"("path":"/etc/app.conf")"},
      {"q\"b\\\n\t\x01", true, R"("path":"q\"b\\\n\t\u0001")"},
      // DEL and the C1 controls escaped (U+0085 splits lines for some readers), U+00A0 not.
      {"\x7f\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f\xc2\xa0", true,
       "\"path\":\"\\u007f\\u0080\\u0085\\u009b\\u009f\xc2\xa0\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", true, "\"path\":\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\xFF", false, R"("path_base64":"/w==")"},
      {"\xC0\xAF", false, R"("path_base64":"wK8=")"},              // overlong
      {"\xED\xA0\x80", false, R"("path_base64":"7aCA")"},          // surrogate
      {"\xF4\x90\x80\x80", false, R"("path_base64":"9JCAgA==")"},  // past U+10FFFF
      {"\xE2\x82", false, R"("path_base64":"4oI=")"},              // truncated
  };
  for (const auto& test : cases) {
    EXPECT_EQ(vulfix_scan::IsValidUtf8(test.strIn), test.bValid) << test.pszField;
    std::string strOut;
    vulfix_scan::AppendJsonField(strOut, "path", test.strIn);
    EXPECT_EQ(strOut, test.pszField);
  }
  const struct {
    const char* pszIn;
    const char* pszOut;
  } base64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& test : base64) {
    std::string strOut;
    vulfix_scan::AppendBase64(strOut, test.pszIn);
    EXPECT_EQ(strOut, test.pszOut) << test.pszIn;
  }
}

// Standard error is the journal's stream when $JOURNAL_STREAM names its device and inode; a line
// written there then starts with its priority.
TEST(LogTest, TheJournalIsKnownByItsStreamAndGetsPriorities) {
  char szFile[] = "/tmp/vulfix-log-test.XXXXXX";
  const int nFile = mkstemp(szFile);
  ASSERT_GE(nFile, 0);
  std::fflush(stderr);
  const int nSaved = dup(STDERR_FILENO);
  dup2(nFile, STDERR_FILENO);
  struct stat info {};
  fstat(STDERR_FILENO, &info);
  const std::string strStream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  setenv("JOURNAL_STREAM", (strStream + "1").c_str(), 1);
  const bool bOther = vulfix_scan::StandardErrorIsJournal();
  setenv("JOURNAL_STREAM", strStream.c_str(), 1);
  const bool bJournal = vulfix_scan::StandardErrorIsJournal();
  vulfix_scan::SetLogStyle(false, bJournal);
  vulfix_scan::Log(vulfix_scan::LogLevel::kWarning, "reject", "kept the rules");
  vulfix_scan::Complain("out of memory");
  vulfix_scan::SetLogStyle(false, false);
  std::fflush(stderr);
  dup2(nSaved, STDERR_FILENO);
  close(nSaved);
  unsetenv("JOURNAL_STREAM");
  std::ifstream in(szFile);
  const std::string strWritten((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  close(nFile);
  unlink(szFile);
  EXPECT_FALSE(bOther);
  EXPECT_TRUE(bJournal);
  EXPECT_EQ(strWritten, "<4>vulfix-scan: kept the rules\n<3>vulfix-scan: out of memory\n");
}

// The progress line on a clock of the test's own: drawn once its first interval has passed,
// erased for good by Disable() (a watch does that after its first walk), and never drawn again.
vulfix_scan::CProgress::Clock::time_point g_progressNow;
vulfix_scan::CProgress::Clock::time_point ProgressNow() {
  return g_progressNow;
}

TEST(ProgressTest, DisabledItIsErasedAndNeverDrawnAgain) {
  using namespace std::chrono_literals;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stderr);
  const int nSavedErr = dup(STDERR_FILENO);
  ASSERT_GE(nSavedErr, 0);
  dup2(fds[1], STDERR_FILENO);
  {
    vulfix_scan::CProgress progress(true, &ProgressNow);
    progress.Update(16, 1);  // too soon: nothing yet
    g_progressNow += 1s;
    progress.Update(32, 1);
    progress.Disable();
    g_progressNow += 1s;
    progress.Update(48, 2);
    progress.Clear();
  }
  std::fflush(stderr);
  dup2(nSavedErr, STDERR_FILENO);
  close(nSavedErr);
  close(fds[1]);
  std::string strErr;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    strErr.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  EXPECT_EQ(strErr, "\r\033[K32 paths, 32 paths/s, 1 matches\r\033[K");
}

}  // namespace

namespace {

// What `print` wrote through a printer of the options `options`, on a file of its own.
template <typename Print>
std::string Printed(const vulfix_scan::Options& options, Print print) {
  FILE* pFile = std::tmpfile();
  EXPECT_NE(pFile, nullptr);
  {
    vulfix_scan::COutput output(fileno(pFile), false);
    vulfix_scan::CPrinter printer(options, output, nullptr);
    print(printer);
    EXPECT_TRUE(printer.Finish());
  }
  std::rewind(pFile);
  std::string strOut;
  for (int c; (c = std::fgetc(pFile)) != EOF;) {
    strOut += static_cast<char>(c);
  }
  std::fclose(pFile);
  return strOut;
}

}  // namespace

// Matches told from several threads at once reach the output one whole record at a time; with
// --sort in byte-wise order of their paths at the end, with -c as their count alone.
TEST(PrinterConcurrencyTest, RecordsFromManyThreadsStayWholeSortedWhenAsked) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  const auto print = [](vulfix_scan::CPrinter& printer) {
    std::vector<std::thread> vecThreads;
    for (int nThread = 0; nThread < kThreads; ++nThread) {
      vecThreads.emplace_back([&printer, nThread] {
        for (int n = 0; n < kEach; ++n) {
          const std::string strPath = "/t" + std::to_string((n * 7919 + nThread) % 1000) + "/" +
                                      std::to_string(nThread) + "-" + std::to_string(n);
          printer.OnMatch(strPath, std::string(64, static_cast<char>('a' + nThread)));
        }
      });
    }
    for (std::thread& thread : vecThreads) {
      thread.join();
    }
  };
  for (const bool bSort : {false, true}) {
    SCOPED_TRACE(bSort ? "--sort" : "as found");
    vulfix_scan::Options options;
    options.bSort = bSort;
    const std::string strOut = Printed(options, print);
    std::vector<std::string> vecPaths;
    std::size_t nStart = 0;
    for (std::size_t nEnd; (nEnd = strOut.find('\n', nStart)) != std::string::npos;
         nStart = nEnd + 1) {
      const std::string strLine = strOut.substr(nStart, nEnd - nStart);
      const std::size_t nTab = strLine.find('\t');
      ASSERT_NE(nTab, std::string::npos) << strLine;
      const std::string strPath = strLine.substr(0, nTab);
      const int nThread = strPath[strPath.rfind('/') + 1] - '0';  // whose record it is
      EXPECT_EQ(strLine.substr(nTab + 1), std::string(64, static_cast<char>('a' + nThread)))
          << strLine;
      vecPaths.push_back(strPath);
    }
    EXPECT_EQ(nStart, strOut.size());
    EXPECT_EQ(vecPaths.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(std::is_sorted(vecPaths.begin(), vecPaths.end()), bSort);
  }
  vulfix_scan::Options count;
  count.eFormat = vulfix_scan::OutputFormat::kCount;
  EXPECT_EQ(Printed(count, print), std::to_string(kThreads * kEach) + "\n");
}

// A record whose rule runs to megabytes is written a piece at a time, never held whole: what
// reaches the output is byte for byte the record made at once, with the records around it whole,
// though pieces end at every kind of byte, a C1 control's two bytes among them, and escapes.
TEST(PrinterTest, ALongRuleIsWrittenAsTheRecordMadeAtOnce) {
  std::mt19937 random(77);
  const char kBytes[] = {'a', '\t', '\\', '\n', '\x7F', '\xC2', '\x85', '\xC2', '\x9B', '\xE2'};
  for (const std::size_t nLength : {std::size_t{3} << 20, (std::size_t{5} << 19) + 1}) {
    std::string strRule(nLength, 'r');
    for (char& c : strRule) {
      c = kBytes[random() % std::size(kBytes)];
    }
    // A C1 control's two bytes astride every place a piece of 2^18 bytes could end.
    for (std::size_t nAt = (std::size_t{1} << 18) - 1; nAt + 1 < nLength; nAt += 1u << 18) {
      strRule[nAt] = '\xC2';
      strRule[nAt + 1] = '\x9B';
    }
    for (const bool bNull : {false, true}) {
      vulfix_scan::Options options;
      options.bNull = bNull;
      const std::string strOut = Printed(options, [&](vulfix_scan::CPrinter& printer) {
        printer.OnMatch("/before", "short");
        printer.OnMatch("/long\tpath", strRule);
        printer.OnMatch("/after", "short");
      });
      std::string strWanted;
      const vulfix_scan::RecordForm form = vulfix_scan::RecordFormOf(options);
      const std::string strShort = "short";
      vulfix_scan::AppendRecord(strWanted, form, "/before", &strShort, {});
      vulfix_scan::AppendRecord(strWanted, form, "/long\tpath", &strRule, {});
      vulfix_scan::AppendRecord(strWanted, form, "/after", &strShort, {});
      ASSERT_EQ(strOut.size(), strWanted.size()) << nLength;
      EXPECT_TRUE(strOut == strWanted) << "the long record differs, length " << nLength;
    }
  }
}

// What a page shows of a name: its bytes as a text record escapes them, then as HTML text, so
// that no name is markup and the page stays UTF-8 whatever the name holds.
TEST(HostPageTest, ANameIsShownAsTextWhateverItHolds) {
  const struct {
    std::string strName;
    const char* pszShown;
  } kCases[] = {
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a&b \"c\"", "a&amp;b &quot;c&quot;"},
      {"tab\there\nnl", "tab\\there\\nnl"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},    // UTF-8 as it is
      {"\xff\xfe", "\\xff\\xfe"},        // not UTF-8: each byte shown
      {"\xc2\x85 c1", "\\xc2\\x85 c1"},  // a C1 control
      {"\xe2\x82", "\\xe2\\x82"},        // a character cut short
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& test : kCases) {
    std::string strOut;
    vulfix_scan::AppendHtml(strOut, test.strName);
    EXPECT_EQ(strOut, test.pszShown) << test.strName;
  }
}

// The records a consumer rebuilds the host from: the first walk's matches are the live set, not
// changes; a sync that agrees and nothing since is in step; a match after it is not; a run that
// starts again drops what the last one had; a seq that skips is a gap; a journal export's
// entries carry the records in MESSAGE.
TEST(HostPageTest, TheViewIsWhatTheRecordsSay) {
  const std::string strIdentity =
      R"("time":"T","instance":"i","generation":1,"host":"h","machine":"m")";
  const auto record = [&](const std::string& strEvent, int nSeq, const std::string& strMore) {
    return "{\"event\":\"" + strEvent + "\",\"seq\":" + std::to_string(nSeq) + "," + strIdentity +
           strMore + "}";
  };
  vulfix_scan::HostView view;
  vulfix_scan::CHostFeed feed(view);
  feed.Take(record("start", 0, R"(,"rules":1,"sha256":"d","roots":["/r"],"snapshot":true)"));
  feed.Take(record("match", 1, R"(,"path":"/r/a","rule":"R")"));
  std::map<std::string, std::string> live = {{"/r/a", "R"}};
  feed.Take(record("sync", 2, ",\"live\":1,\"sha256\":\"" + vulfix_scan::LiveDigest(live) + "\""));
  EXPECT_TRUE(view.bSync && view.bSyncAgrees && !view.bSyncNewer);
  EXPECT_EQ(view.nChanges, 0u);
  feed.Take(R"({"time":"T","level":"info","log":"state","message":"m"})");  // a log line
  feed.Take("{\"MESSAGE\":" + [&] {
    std::string strQuoted = "\"";
    for (const char c : record("match", 3, R"(,"path_base64":"L3IvYg==","rule":"R")")) {
      strQuoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    }
    return strQuoted + "\"";
  }() + ",\"_HOSTNAME\":\"h\"}");
  EXPECT_EQ(view.live.count("/r/b"), 1u);
  EXPECT_TRUE(view.bSyncNewer);
  EXPECT_EQ(view.nChanges, 1u);
  feed.Take(record("clear", 5, R"(,"path":"/r/a")"));  // seq 4 lost
  EXPECT_EQ(view.nGaps, 1u);
  EXPECT_EQ(view.live.size(), 1u);
  feed.Take("not a record");
  EXPECT_EQ(view.nUnread, 1u);
  feed.Take(record("start", 0, R"(,"rules":1,"sha256":"d","roots":["/r"],"snapshot":false)"));
  EXPECT_TRUE(view.live.empty());
  EXPECT_FALSE(view.bSync);
  EXPECT_EQ(view.nStarts, 2u);
  EXPECT_EQ(view.nGaps, 1u);
  EXPECT_EQ(view.recent.size(), 2u);  // the changes of the run before stay listed
}
