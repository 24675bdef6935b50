// The scanner on its own, through the built plug-in: what it has to say (a path it cannot read,
// a line of standard input too long) goes to the caller's Say, in order, and never to standard
// error itself.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <morvilVulFix/IVulFixInterface.h>

#include "ProcessPlugin.h"
#include "Scanner.h"
#include "cli/Options.h"
#include "report/Output.h"
#include "report/Printer.h"

namespace {

namespace fs = std::filesystem;

// Standard input or standard error put on another descriptor for as long as it lives.
class CRedirect {
 public:
  // Members are initialised in the order they are declared, so the dup() of the original
  // descriptor is taken before the body's dup2() replaces it. nFd stays the caller's to close.
  CRedirect(int nStandard, int nFd) : m_nStandard(nStandard), m_nSaved(dup(nStandard)) {
    EXPECT_GE(m_nSaved, 0);
    EXPECT_EQ(dup2(nFd, nStandard), nStandard);
  }
  // Puts the original back before closing the spare copy; closed first, there would be nothing
  // left to restore from.
  ~CRedirect() {
    dup2(m_nSaved, m_nStandard);
    close(m_nSaved);
  }
  // A copy would restore the descriptor a second time and close m_nSaved twice.
  CRedirect(const CRedirect&) = delete;
  CRedirect& operator=(const CRedirect&) = delete;

 private:
  const int m_nStandard;
  const int m_nSaved;
};

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's in place, so it needs a mutable string, and
    // m_dir is taken from it afterwards.
    std::string strTemplate = (fs::temp_directory_path() / "vulfix-scanner.XXXXXX").string();
    ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
    m_dir = strTemplate;
    fs::create_directories(m_dir / "tree/sub");
    std::ofstream(m_dir / "tree/sub/hit.conf") << "x";
    std::ofstream(m_dir / "file") << "x";
  }
  void TearDown() override { fs::remove_all(m_dir); }

  fs::path m_dir;
};

TEST_F(ScannerTest, WhatTheScanHasToSayGoesToItsCallerInOrder) {
  const std::string strMissingA = (m_dir / "missing-a").string();
  const std::string strMissingB = (m_dir / "tree/missing-b").string();
  // 1 << 21 is 2097152 bytes, twice the 1 MiB that the expected message names.
  const std::string strLong(std::size_t{1} << 21, 'x');  // past the longest path read
  // The long line is followed by a good path, so the scan has something to go on to after the
  // skip. That file's name is not in the rule, hence 0 matches in the "-" case.
  const std::string strStdin = strLong + "\n" + (m_dir / "file").string() + "\n";
  const struct {
    const char* pszCase;
    std::vector<std::string> vecPaths;
    unsigned nThreads;
    std::vector<std::string> vecSaid;
    unsigned long long nMatched;
  } cases[] = {
      {"nothing amiss", {(m_dir / "tree").string(), (m_dir / "file").string()}, 1, {}, 1},
      {"paths missing, around a walk",
       {strMissingA, (m_dir / "tree").string(), strMissingB},
       1,
       {strMissingA + ": No such file or directory", strMissingB + ": No such file or directory"},
       1},
      {"paths missing, around a walk on threads",
       {strMissingA, (m_dir / "tree").string(), strMissingB},
       4,
       {strMissingA + ": No such file or directory", strMissingB + ": No such file or directory"},
       1},
      {"a line of standard input too long",
       {"-"},
       1,
       {"(standard input): line 1: path longer than 1 MiB, skipped"},
       0},
  };
  IVulFixInterface& worker = vulfix_testkit::ProcessWorker(VULFIX_PLUGIN_PATH);
  // Loaded once for all cases. Only tree/sub/hit.conf bears the rule's name, so each case that
  // walks "tree" expects exactly one match.
  ASSERT_EQ(worker.LoadScanRule(R"({"hit.conf":"V0"})"), 1);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.pszCase);
    vulfix_scan::Options options;
    options.vecPaths = test.vecPaths;
    options.nThreads = test.nThreads;
    vulfix_scan::COutput output(open("/dev/null", O_WRONLY | O_CLOEXEC), false);
    vulfix_scan::CPrinter printer(options, output, nullptr);
    std::mutex mutex;
    std::vector<std::string> vecSaid;
    // The callback holds references to mutex and vecSaid, which are declared before the scanner
    // and so outlive it. The lock keeps push_back() whole should walking threads report at once.
    vulfix_scan::CScanner scanner(options, worker, printer, nullptr,
                                  [&](const std::string& strMessage) {
                                    const std::lock_guard<std::mutex> lock(mutex);
                                    vecSaid.push_back(strMessage);
                                  });
    // Memory files take the 2 MiB of input without a reader, where a pipe would block, and their
    // size can be asked for afterwards.
    const int nStdin = memfd_create("stdin", MFD_CLOEXEC);
    const int nStderr = memfd_create("stderr", MFD_CLOEXEC);
    ASSERT_GE(nStdin, 0);
    ASSERT_GE(nStderr, 0);
    ASSERT_EQ(write(nStdin, strStdin.data(), strStdin.size()),
              static_cast<ssize_t>(strStdin.size()));
    // A duplicated descriptor shares its file offset: without the rewind the scanner would start
    // at the end and read nothing.
    ASSERT_EQ(lseek(nStdin, 0, SEEK_SET), 0);
    {
      // The inner scope confines both redirections to Run(), so the checks below run with the real
      // descriptors back.
      const CRedirect input(STDIN_FILENO, nStdin);
      const CRedirect errors(STDERR_FILENO, nStderr);
      scanner.Run();
    }
    struct stat written {};
    ASSERT_EQ(fstat(nStderr, &written), 0);
    close(nStdin);
    close(nStderr);
    EXPECT_EQ(written.st_size, 0) << "the scanner wrote on standard error itself";
    // Compares order as well as content, so with 4 threads too missing-a must be reported before
    // missing-b.
    EXPECT_EQ(vecSaid, test.vecSaid);
    EXPECT_EQ(scanner.HadError(), !test.vecSaid.empty());
    EXPECT_EQ(scanner.Matched(), test.nMatched);
  }
  worker.FreeScanRule();
}

}  // namespace
