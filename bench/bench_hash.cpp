// The digest of a file's content (--hash=sha256) as the watch's pool makes it: a 1 MB file
// handed to the pool (its entry open with O_PATH, as the watch hands it) to its digest taken
// back on the loop's side, once its descriptor polls readable. Beside it, the same file hashed
// on the calling thread: the pool's cost is the difference. sha256sum's time for the same file is
// measured beside it as a whole process (bench/run's hash step), since that is what an operator
// compares with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "watch/FileFacts.h"
#include "watch/HashPool.h"

namespace {

// A file of `nBytes` random bytes in /tmp, removed at the end; its directory kept open.
struct HashedFile {
  explicit HashedFile(std::size_t nBytes) {
    char szDir[] = "/tmp/vulfix-bench-hash.XXXXXX";
    strDir = mkdtemp(szDir) != nullptr ? szDir : "";
    std::string strData(nBytes, '\0');
    std::mt19937 random(48);
    for (char& c : strData) {
      c = static_cast<char>(random());
    }
    if (FILE* pFile = std::fopen((strDir + "/f").c_str(), "wb")) {
      std::fwrite(strData.data(), 1, strData.size(), pFile);
      std::fclose(pFile);
    }
    nDirectory = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~HashedFile() {
    close(nDirectory);
    unlink((strDir + "/f").c_str());
    rmdir(strDir.c_str());
  }
  int Entry() const {
    int nFd = -1;
    (void)vulfix_scan::OpenEntry(nDirectory, "f", nFd);
    return nFd;
  }
  std::string strDir;
  int nDirectory = -1;
};

void BM_HashPoolOneMegabyte(benchmark::State& state) {
  const HashedFile file(1 << 20);
  vulfix_scan::CHashPool pool(2, 64, 1ull << 30);
  std::vector<vulfix_scan::HashResult> vecDone;
  unsigned long long nTicket = 0;
  for (auto _ : state) {
    pool.Submit({++nTicket, file.Entry()});
    vecDone.clear();
    while (vecDone.empty()) {
      pollfd ready{pool.Fd(), POLLIN, 0};
      poll(&ready, 1, -1);
      pool.Take(vecDone);
    }
    if (vecDone[0].strSha256.empty()) {
      state.SkipWithError("not hashed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations()) << 20);
}
BENCHMARK(BM_HashPoolOneMegabyte)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HashInPlaceOneMegabyte(benchmark::State& state) {
  const HashedFile file(1 << 20);
  for (auto _ : state) {
    const int nFd = file.Entry();
    benchmark::DoNotOptimize(vulfix_scan::CHashPool::Hash(nFd, 1ull << 30));
    close(nFd);
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations()) << 20);
}
BENCHMARK(BM_HashInPlaceOneMegabyte)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
