/*
 * Starts a walk, either over a whole root or for one entry below it. Walk() goes to the parallel
 * walk or calls WalkFrom() on the calling thread. WalkEntry() first descends from the root to the
 * entry's parent, one open directory at a time, applying the exclusion, device and loop rules on
 * the way, then hands WalkFrom() a start that names just that entry. In both, false is how an
 * ended walk is passed on, so WalkEntry() answers true when there is nothing to visit.
 */
#include "walk/Walker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "walk/ParallelWalk.h"
#include "walk/WalkStart.h"

namespace vulfix_scan {

bool Walk(const std::string& strRoot, const WalkOptions& options, IWalkVisitor& visitor) {
  if (options.nThreads > 1) {
    return WalkInParallel(strRoot, options, visitor);
  }
  WalkStart start;
  start.strPath = strRoot;
  start.nRootLength = strRoot.size();
  return WalkFrom(std::move(start), options, visitor, nullptr, kMaxWalkDescriptors, nullptr);
}

bool WalkEntry(const std::string& strRoot, const std::string& strPath, bool bEnter,
               const WalkOptions& options, IWalkVisitor& visitor) {
  if (strPath.compare(0, strRoot.size(), strRoot) != 0) {
    return true;
  }
  // The names from the root down to the entry, and where the path of each one ends.
  std::vector<std::pair<std::size_t, std::size_t>> vecNames;  // start, length
  // Repeated slashes are skipped. Root "/r" and path "/r/a/b" give (3,1) and (5,1), so endOf(0) is
  // 4, the length of "/r/a".
  for (std::size_t n = strRoot.size(); n < strPath.size();) {
    if (strPath[n] == '/') {
      ++n;
      continue;
    }
    const std::size_t nEnd = std::min(strPath.find('/', n), strPath.size());
    vecNames.emplace_back(n, nEnd - n);
    n = nEnd;
  }
  if (vecNames.empty()) {
    return !bEnter || Walk(strRoot, options, visitor);
  }
  const auto endOf = [&](std::size_t nName) {
    return vecNames[nName].first + vecNames[nName].second;
  };
  // The number of names is the entry's depth below the root; a negative limit means none.
  if (options.nMaxDepth >= 0 && static_cast<long long>(vecNames.size()) > options.nMaxDepth) {
    return true;
  }
  // Opened without O_NOFOLLOW, so a root that is itself a link is followed even when bFollow is
  // off. The flags below are for the directories under it.
  CDescriptor directory(open(strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (directory.Get() < 0 || fstat(directory.Get(), &info) != 0) {
    return true;  // the root is gone: nothing below it to visit
  }
  const dev_t nRootDevice = info.st_dev;
  std::vector<Ancestor> vecAncestors;
  const int nFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.bFollow ? 0 : O_NOFOLLOW);
  // Each directory on the way down must be one the walk would have entered.
  for (std::size_t i = 0; i + 1 < vecNames.size(); ++i) {
    // `info` still describes the parent of name i here; it must be recorded before the fstat below
    // overwrites it.
    vecAncestors.push_back({info.st_dev, info.st_ino, i == 0 ? strRoot.size() : endOf(i - 1)});
    const std::string strName = strPath.substr(vecNames[i].first, vecNames[i].second);
    if (options.pExcludes != nullptr &&
        options.pExcludes->ExcludesPath(std::string_view(strPath).substr(0, endOf(i)),
                                        strRoot.size(), true)) {
      return true;
    }
    // Resolved against the open parent, not by the full path again. The parent is closed by the
    // assignment, after openat() has used it.
    directory = CDescriptor(openat(directory.Get(), strName.c_str(), nFlags));
    // The order matters: fstat needs an open descriptor, and the device and loop tests need the
    // status it fills.
    if (directory.Get() < 0 || fstat(directory.Get(), &info) != 0 ||
        (options.bOneFileSystem && info.st_dev != nRootDevice) ||
        FindOnBranch(vecAncestors, info) != nullptr) {  // a loop: the walk reports it where met
      return true;
    }
  }
  WalkStart start;
  const auto& [nLast, nLastLength] = vecNames.back();
  // The path of the entry's parent: "/r/a" for "/r/a/b", with depth 1. A single name has the root
  // as parent, and endOf() would have no name to look up.
  start.strPath =
      strPath.substr(0, vecNames.size() == 1 ? strRoot.size() : endOf(vecNames.size() - 2));
  start.nDepth = static_cast<long long>(vecNames.size()) - 1;
  start.nRootLength = strRoot.size();
  start.nRootDevice = nRootDevice;
  start.vecAncestors = std::move(vecAncestors);
  start.directory = std::move(directory);
  start.strOnly = strPath.substr(nLast, nLastLength);
  start.bEnterOnly = bEnter;
  return WalkFrom(std::move(start), options, visitor, nullptr, kMaxWalkDescriptors, nullptr);
}

}  // namespace vulfix_scan
