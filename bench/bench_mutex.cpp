// The host's mutex under contention on a set number of processors: matchers doing what the
// plug-in does under its lock for a 1,000-rule store, and a reloader swapping a store it built
// outside the lock, as LoadScanRule does. Reports the waits for the mutex, the acquisitions and
// the processor time the threads used, per second: the matchers' apart, since the reloader's
// time is mostly its building, and grows with the reloads a fairer mutex lets it do.
//
// BM_EarlierMutex runs the same on the host's previous mutex (a pthread mutex tried for 100 µs
// before sleeping, whose releaser pauses 4 µs when others wait), so that one run gives the
// ratios.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <ovk/FileInfo.h>
#include <ovk/MutexUtil.h>
#include <ovk/StringUtil.h>

namespace {

using Clock = std::chrono::steady_clock;

// The host's previous mutex, kept as the benchmark's reference.
class CEarlierMutex {
 public:
  CEarlierMutex() { pthread_mutex_init(&m_mutex, nullptr); }
  ~CEarlierMutex() { pthread_mutex_destroy(&m_mutex); }
  CEarlierMutex(const CEarlierMutex&) = delete;
  CEarlierMutex& operator=(const CEarlierMutex&) = delete;

  void lock() {
    if (pthread_mutex_trylock(&m_mutex) == 0) {
      return;
    }
    m_nWaiting.fetch_add(1, std::memory_order_relaxed);
    if (!SpinFor(std::chrono::microseconds(100),
                 [&] { return pthread_mutex_trylock(&m_mutex) == 0; })) {
      pthread_mutex_lock(&m_mutex);
    }
    m_nWaiting.fetch_sub(1, std::memory_order_relaxed);
  }
  void unlock() {
    pthread_mutex_unlock(&m_mutex);
    if (m_nWaiting.load(std::memory_order_relaxed) != 0) {
      SpinFor(std::chrono::microseconds(4), [] { return false; });
    }
  }

 private:
  template <class Done>
  static bool SpinFor(std::chrono::nanoseconds budget, Done done) {
    const auto deadline = Clock::now() + budget;
    for (;;) {
      for (unsigned n = 0; n < 8; ++n) {
        __builtin_ia32_pause();
        if (done()) {
          return true;
        }
      }
      if (Clock::now() >= deadline) {
        return false;
      }
    }
  }

  pthread_mutex_t m_mutex;
  std::atomic<unsigned> m_nWaiting{0};
};

// A store like the plug-in's for 1,000 rules.
struct Store {
  std::list<std::pair<std::string, std::string>> listRules;
  std::set<std::string> setFiles;
};

Store MakeStore() {
  Store store;
  for (int i = 0; i < 1000; ++i) {
    const std::string strKey =
        "/srv/app" + std::to_string(i % 37) + "/lib/module" + std::to_string(i) + ".so";
    store.listRules.emplace_back(strKey, "fix-" + std::to_string(i));
    store.setFiles.insert(ovk::CFileInfo(strKey).fileName());
  }
  return store;
}

std::chrono::milliseconds Duration() {
  const char* pszMs = std::getenv("MORVIL_BENCH_CONTENTION_MS");
  const long nMs = pszMs != nullptr ? std::strtol(pszMs, nullptr, 10) : 2000;
  return std::chrono::milliseconds(nMs > 0 ? nMs : 2000);
}

double Percentile(std::vector<std::int64_t>& vecNs, double dFraction) {
  if (vecNs.empty()) {
    return 0;
  }
  const auto nIndex = static_cast<std::size_t>(dFraction * static_cast<double>(vecNs.size() - 1));
  std::nth_element(vecNs.begin(), vecNs.begin() + static_cast<std::ptrdiff_t>(nIndex), vecNs.end());
  return static_cast<double>(vecNs[nIndex]) / 1000.0;
}

double ThreadSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// range(0) processors (the first that this process may use), range(1) matchers, and one
// reloader, for Duration().
template <class Mutex>
void MutexUnderContention(benchmark::State& state) {
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  const auto nCpus = static_cast<std::size_t>(state.range(0));
  std::size_t nTaken = 0;
  for (std::size_t nCpu = 0; nCpu < CPU_SETSIZE && nTaken < nCpus; ++nCpu) {
    if (CPU_ISSET(nCpu, &allowed)) {
      CPU_SET(nCpu, &pinned);
      ++nTaken;
    }
  }
  if (nTaken < nCpus) {
    state.SkipWithError("fewer processors than the case needs");
    return;
  }
  const auto nMatchers = static_cast<std::size_t>(state.range(1));
  Mutex mutex;
  Store store = MakeStore();
  std::vector<std::string> vecPaths;
  for (std::size_t i = 0; i < 1000; ++i) {  // one in five passes the filter and hits early
    vecPaths.push_back(
        i % 5 == 0
            ? "/mnt" +
                  std::next(store.listRules.begin(), static_cast<std::ptrdiff_t>(i % 100))->first
            : "/mnt/data/file-" + std::to_string(i) + ".bin");
  }
  std::vector<std::vector<std::int64_t>> vecWaits(nMatchers);
  std::vector<std::int64_t> vecReloadWaits;
  std::atomic<std::uint64_t> nAcquired{0};
  std::atomic<double> dCpu{0};
  std::atomic<double> dMatcherCpu{0};
  std::atomic<std::uint64_t> nMatcherAcquired{0};
  std::atomic<bool> bStop{false};
  std::atomic<bool> bWrong{false};
  auto add = [](std::atomic<double>& dSum, double dSeconds) {
    double dOld = dSum.load();
    while (!dSum.compare_exchange_weak(dOld, dOld + dSeconds)) {
    }
  };
  for (auto _ : state) {
    std::vector<std::thread> vecThreads;
    for (std::size_t t = 0; t < nMatchers; ++t) {
      vecThreads.emplace_back([&, t] {
        pthread_setaffinity_np(pthread_self(), sizeof pinned, &pinned);
        std::vector<std::int64_t>& vecMine = vecWaits[t];
        vecMine.reserve(1 << 22);
        std::uint64_t nMine = 0;
        std::string strRule;
        const double dStart = ThreadSeconds();
        for (std::size_t i = t * 7; !bStop.load(std::memory_order_relaxed); ++i) {
          const std::string& strPath = vecPaths[i % vecPaths.size()];
          const std::string strFile = ovk::CFileInfo(strPath).fileName();
          const auto before = Clock::now();
          mutex.lock();
          const auto nWait = std::chrono::nanoseconds(Clock::now() - before).count();
          if (store.setFiles.count(strFile) != 0) {
            for (const auto& rule : store.listRules) {
              if (ovk::CStringUtil::stringContains(strPath, rule.first)) {
                strRule = rule.second;
                break;
              }
            }
            if (strRule.empty()) {
              bWrong = true;
            }
          }
          mutex.unlock();
          vecMine.push_back(nWait);  // outside: a page touched for the first time is slow
          ++nMine;
        }
        const double dUsed = ThreadSeconds() - dStart;
        add(dCpu, dUsed);
        add(dMatcherCpu, dUsed);
        nAcquired += nMine;
        nMatcherAcquired += nMine;
      });
    }
    vecThreads.emplace_back([&] {
      pthread_setaffinity_np(pthread_self(), sizeof pinned, &pinned);
      const double dStart = ThreadSeconds();
      std::uint64_t nMine = 0;
      while (!bStop.load(std::memory_order_relaxed)) {
        Store fresh = MakeStore();  // the parse and the build, outside the lock
        const auto before = Clock::now();
        mutex.lock();
        const auto nWait = std::chrono::nanoseconds(Clock::now() - before).count();
        std::swap(store, fresh);
        mutex.unlock();
        vecReloadWaits.push_back(nWait);
        ++nMine;
      }  // the old store is freed here, unlocked
      add(dCpu, ThreadSeconds() - dStart);
      nAcquired += nMine;
    });
    std::this_thread::sleep_for(Duration());
    bStop = true;
    for (std::thread& thread : vecThreads) {
      thread.join();
    }
  }
  if (bWrong) {
    state.SkipWithError("a hit found no rule");
    return;
  }
  std::vector<std::int64_t> vecAll;
  for (const auto& vecMine : vecWaits) {
    vecAll.insert(vecAll.end(), vecMine.begin(), vecMine.end());
  }
  const double dSeconds = std::chrono::duration<double>(Duration()).count();
  state.counters["matcher_p99_us"] = Percentile(vecAll, 0.99);
  state.counters["matcher_p999_us"] = Percentile(vecAll, 0.999);
  state.counters["matcher_max_us"] =
      vecAll.empty() ? 0
                     : static_cast<double>(*std::max_element(vecAll.begin(), vecAll.end())) / 1e3;
  state.counters["reload_max_ms"] =
      vecReloadWaits.empty()
          ? 0
          : static_cast<double>(*std::max_element(vecReloadWaits.begin(), vecReloadWaits.end())) /
                1e6;
  state.counters["reload_p99_ms"] = Percentile(vecReloadWaits, 0.99) / 1000.0;
  state.counters["reload_p50_ms"] = Percentile(vecReloadWaits, 0.50) / 1000.0;
  state.counters["reloads"] = static_cast<double>(vecReloadWaits.size());
  state.counters["acquisitions_per_s"] = static_cast<double>(nAcquired.load()) / dSeconds;
  state.counters["cpu_s_per_s"] = dCpu.load() / dSeconds;
  state.counters["matcher_acquisitions_per_s"] =
      static_cast<double>(nMatcherAcquired.load()) / dSeconds;
  state.counters["matcher_cpu_s_per_s"] = dMatcherCpu.load() / dSeconds;
}

void BM_HostMutex(benchmark::State& state) {
  MutexUnderContention<ovk::CMutexUtil>(state);
}
void BM_EarlierMutex(benchmark::State& state) {
  MutexUnderContention<CEarlierMutex>(state);
}

void MutexCases(benchmark::internal::Benchmark* pBenchmark) {
  pBenchmark->ArgNames({"cpus", "matchers"})
      ->Args({6, 8})
      ->Args({2, 14})
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_HostMutex)->Apply(MutexCases);
BENCHMARK(BM_EarlierMutex)->Apply(MutexCases);

}  // namespace
