// What the watch keeps of the tree's names, per file: a tree laid out as bench/make-tree.py lays
// it out (50 files to a directory, a hundred directories to a folder, every name its own) told
// to the view as a walk tells it, then measured. The goal is at most 40 bytes a file beyond the
// names and the directories' paths themselves (bytes_beyond_names_per_file); the time to tell
// the view and to list the paths a reload asks about (a filter that passes one in a thousand)
// are measured with it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "watch/TreeView.h"

namespace {

// The paths of `nFiles` files below /srv/tree, each followed by a NUL, a walk's batch at a time.
std::vector<std::string> Batches(std::size_t nFiles) {
  std::vector<std::string> vecBatches(1);
  char szPath[96];
  for (std::size_t i = 0; i < nFiles; ++i) {
    const std::size_t nDirectory = i / 50;
    std::snprintf(szPath, sizeof szPath, "/srv/tree/d%03zu/s%05zu/file%07zu.dat", nDirectory / 100,
                  nDirectory, i);
    if (vecBatches.back().size() > (16 << 10)) {
      vecBatches.emplace_back();
    }
    vecBatches.back().append(szPath).push_back('\0');
  }
  return vecBatches;
}

std::size_t Files(const benchmark::State& state) {
  return std::getenv("MORVIL_BENCH_SMOKE") != nullptr ? 2000
                                                      : static_cast<std::size_t>(state.range(0));
}

void BM_TreeViewFill(benchmark::State& state) {
  const std::vector<std::string> vecBatches = Batches(Files(state));
  vulfix_scan::CTreeView::Size size;
  for (auto _ : state) {
    vulfix_scan::CTreeView view;
    view.BeginWhole();
    for (const std::string& strBatch : vecBatches) {
      view.FoundAll(strBatch);
    }
    view.EndWhole(true);
    state.PauseTiming();
    size = view.Measure();
    state.ResumeTiming();
  }
  const auto nFiles = static_cast<double>(size.nEntries);
  state.counters["files"] = nFiles;
  state.counters["directories"] = static_cast<double>(size.nDirectories);
  state.counters["name_bytes_per_file"] = static_cast<double>(size.nNameBytes) / nFiles;
  state.counters["heap_bytes_per_file"] = static_cast<double>(size.nBytes) / nFiles;
  state.counters["bytes_beyond_names_per_file"] =
      static_cast<double>(size.nBytes - size.nNameBytes) / nFiles;
}
BENCHMARK(BM_TreeViewFill)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TreeViewPathsAsked(benchmark::State& state) {
  const std::vector<std::string> vecBatches = Batches(Files(state));
  vulfix_scan::CTreeView view;
  view.BeginWhole();
  for (const std::string& strBatch : vecBatches) {
    view.FoundAll(strBatch);
  }
  view.EndWhole(true);
  std::vector<std::string> vecPaths;
  for (auto _ : state) {
    view.Paths(
        [](const std::string& strPath) {
          return strPath.compare(strPath.size() - 7, 3, "000") == 0;
        },
        vecPaths);
    benchmark::DoNotOptimize(vecPaths.data());
  }
  state.counters["asked"] = static_cast<double>(vecPaths.size());
}
BENCHMARK(BM_TreeViewPathsAsked)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
