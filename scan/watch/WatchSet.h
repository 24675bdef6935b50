// The directories the watch watches: each watch with the path of its directory, kept by watch,
// with an index by path to drop a directory and everything below it.
#ifndef MORVILVULFIX_SCAN_WATCH_WATCHSET_H_
#define MORVILVULFIX_SCAN_WATCH_WATCHSET_H_

#include <cstddef>
#include <map>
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
  // it was one under that same name.
  void Add(int nWatch, const Directory& directory);

  // The directory of `nWatch`, or null.
  const Directory* Find(int nWatch) const;
  // The watch recorded for the path `strPath`, or -1.
  int WatchAt(const std::string& strPath) const;

  // Forgets the directory `strPath` and every one below it (not a sibling whose name only
  // begins with its name: "a.b" beside "a"), and returns their watches.
  std::vector<int> RemoveTree(const std::string& strPath);
  // Forgets `nWatch`, which the kernel dropped.
  void Forget(int nWatch);

  std::size_t Size() const { return m_watches.size(); }

 private:
  std::unordered_map<int, Directory> m_watches;
  std::map<std::string, int> m_byPath;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_WATCHSET_H_
