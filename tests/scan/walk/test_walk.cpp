// The walk on several threads as its visitors see it: each thread visits through a visitor of its
// own, on that thread alone, and every entry is visited once.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "walk/Walker.h"

namespace {

namespace fs = std::filesystem;

// What the threads' visitors saw, gathered when each is destroyed.
struct Seen {
  std::mutex mutex;
  // A multiset keeps duplicates, so an entry visited twice makes the final comparison fail, where
  // a set would hide it.
  std::multiset<std::string> paths;
  int nVisitors = 0;
  int nDestroyed = 0;
  bool bStrayThread = false;  // a visitor called from a thread not its own
};

// Collects paths in its own members without locking and takes the shared mutex only when made and
// when destroyed, so its visits never wait on another thread's.
class CThreadRecorder final : public vulfix_scan::IThreadVisitor {
 public:
  // Takes the constructing thread as the owner, so NewThread() has to be called on the thread that
  // will visit.
  explicit CThreadRecorder(Seen& seen) : m_seen(seen), m_thread(std::this_thread::get_id()) {
    std::lock_guard<std::mutex> lock(m_seen.mutex);
    ++m_seen.nVisitors;
  }
  ~CThreadRecorder() override {
    std::lock_guard<std::mutex> lock(m_seen.mutex);
    m_seen.paths.insert(m_vecPaths.begin(), m_vecPaths.end());
    // Destruction counts too: a visitor used on its own thread but destroyed on another still sets
    // the flag.
    m_seen.bStrayThread = m_seen.bStrayThread || m_bStray || std::this_thread::get_id() != m_thread;
    ++m_seen.nDestroyed;
  }
  bool OnEntry(const std::string& strPath, unsigned char) override {
    m_bStray = m_bStray || std::this_thread::get_id() != m_thread;
    m_vecPaths.push_back(strPath);
    return true;
  }
  void OnError(const std::string&, const vulfix_scan::Status&) override {}

 private:
  Seen& m_seen;
  const std::thread::id m_thread;
  std::vector<std::string> m_vecPaths;
  bool m_bStray = false;
};

class CRecorder final : public vulfix_scan::IWalkVisitor {
 public:
  explicit CRecorder(Seen& seen) : m_seen(seen) {}
  std::unique_ptr<vulfix_scan::IThreadVisitor> NewThread() override {
    return std::make_unique<CThreadRecorder>(m_seen);
  }
  bool OnEntry(const std::string&, unsigned char) override {
    m_bCalled = true;  // never: every thread has its own
    return true;
  }
  void OnError(const std::string&, const vulfix_scan::Status&) override {}
  bool Called() const { return m_bCalled; }

 private:
  Seen& m_seen;
  bool m_bCalled = false;
};

TEST(ParallelWalkConcurrencyTest, EachThreadVisitsThroughItsOwnVisitorAndEveryEntryOnce) {
  char szDir[] = "/tmp/vulfix-walk.XXXXXX";
  ASSERT_NE(mkdtemp(szDir), nullptr);
  const fs::path root = szDir;
  std::multiset<std::string> expected;
  for (int nDir = 0; nDir < 60; ++nDir) {
    // Ten directories under each of six parents: nDir 13 becomes "1/13". With 30 files in each,
    // 1800 paths are expected, and no directory is among them.
    const fs::path dir = root / std::to_string(nDir % 6) / std::to_string(nDir);
    fs::create_directories(dir);
    for (int nFile = 0; nFile < 30; ++nFile) {
      const fs::path file = dir / ("f" + std::to_string(nFile));
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the walk.
      std::ofstream(file) << "x";
      expected.insert(file.string());
    }
  }
  Seen seen;
  CRecorder recorder(seen);
  vulfix_scan::WalkOptions options;
  options.nThreads = 4;
  EXPECT_TRUE(vulfix_scan::Walk(root.string(), options, recorder));
  EXPECT_FALSE(recorder.Called());
  // Seen is read without its mutex from here on, which relies on no visitor outliving Walk(). One
  // still alive would also be missing its paths below.
  EXPECT_EQ(seen.nDestroyed, seen.nVisitors) << "each thread's visitor ends with the walk";
  EXPECT_GE(seen.nVisitors, 1);
  // nThreads is an upper bound here: fewer visitors than four also pass.
  EXPECT_LE(seen.nVisitors, 4);
  EXPECT_FALSE(seen.bStrayThread);
  EXPECT_EQ(seen.paths, expected);
  fs::remove_all(root);
}

}  // namespace
