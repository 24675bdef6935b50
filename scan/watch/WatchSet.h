// The directories the watch watches: each watch with the path of its directory, kept by watch,
// with an index by path to drop a directory and everything below it. A path is kept once, in the
// index, for both.
#ifndef MORVILVULFIX_SCAN_WATCH_WATCHSET_H_
#define MORVILVULFIX_SCAN_WATCH_WATCHSET_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vulfix_scan {

// Not thread-safe: the watcher guards it.
class CWatchSet {
 public:
  struct Directory {
    std::string strPath;
    std::size_t nRoot;  // the root given on the command line it lies under
    bool bRoot;         // the root itself
  };

  // Records that `nWatch` watches the directory at `directory.strPath`. A watch seen before
  // (the same directory, reached under another name) takes the new name, and stays a root if
  // it was one under that same name. A watch whose name is taken by another (its directory
  // replaced by another at that path) keeps its name, but is no longer found by it.
  void Add(int nWatch, const Directory& directory);

  // The directory of `nWatch`, if it is recorded.
  std::optional<Directory> Find(int nWatch) const;
  // The watch recorded for the path `strPath`, or -1.
  int WatchAt(const std::string& strPath) const;

  // Forgets the directory `strPath` and every one below it (not a sibling whose name only
  // begins with its name: "a.b" beside "a"), and returns their watches.
  std::vector<int> RemoveTree(const std::string& strPath);
  // Forgets `nWatch`, which the kernel dropped.
  void Forget(int nWatch);

  std::size_t Size() const { return m_watches.size(); }

 private:
  using PathIndex = std::map<std::string, int>;
  struct Watch {
    PathIndex::iterator itPath;  // its path, which names this watch unless it is in m_displaced
    std::size_t nRoot;
    bool bRoot;
  };

  PathIndex m_byPath;
  std::unordered_map<int, Watch> m_watches;
  // The paths of the watches whose name another watch took since.
  std::unordered_map<int, std::string> m_displaced;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_WATCHSET_H_
