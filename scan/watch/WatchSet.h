// The directories the watch watches: each watch with the paths of its directory, kept by watch,
// with an index by path to drop a directory and everything below it. A directory reached under
// several names (two roots that are one directory, a bind mount inside a root) keeps each name,
// so that its events are told under all of them. A path is kept once, in the index, for both.
#ifndef MORVILVULFIX_SCAN_WATCH_WATCHSET_H_
#define MORVILVULFIX_SCAN_WATCH_WATCHSET_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vulfix_scan {

// Not thread-safe: CDirectoryWatches guards it.
class CWatchSet {
 public:
  struct Directory {
    std::string strPath;
    std::size_t nRoot;  // the root given on the command line it lies under
    bool bRoot;         // the root itself
  };

  // Records that `nWatch` watches the directory at `directory.strPath`. A watch seen before
  // under other names takes the new one beside them when `bAlias` (the directory is still
  // reached under them), or in their place (the directory moved); a name seen before stays a
  // root if it was one. A name taken by another watch (its directory replaced by another at that
  // path) is kept by the watch it was, but no longer found by it.
  void Add(int nWatch, const Directory& directory, bool bAlias = false);

  // The names of `nWatch`'s directory, the first given first; empty if it is not recorded.
  std::vector<Directory> Find(int nWatch) const;
  // The watch recorded for the path `strPath`, or -1.
  int WatchAt(const std::string& strPath) const;

  // Forgets the name `strPath` and every one below it (not a sibling whose name only begins with
  // its name: "a.b" beside "a"), and returns the watches left without a name.
  std::vector<int> RemoveTree(const std::string& strPath);
  // Forgets `nWatch`, which the kernel dropped.
  void Forget(int nWatch);

  std::size_t Size() const { return m_watches.size(); }

 private:
  using PathIndex = std::map<std::string, int>;
  struct Name {
    PathIndex::iterator itPath;  // its path, which names this watch
    std::size_t nRoot;
    bool bRoot;
  };
  // A directory mostly has one name: the others, when it has more, live apart.
  struct Watch {
    Name first;
    std::unique_ptr<std::vector<Name>> pMore;
  };
  // A name another watch took since.
  struct Displaced {
    std::string strPath;
    std::size_t nRoot;
    bool bRoot;
  };

  // Takes the name at `itPath` from the watch `nWatch` into its displaced names.
  void Displace(int nWatch, PathIndex::iterator itPath);
  // Removes the name at `itPath` from `watch`; returns whether a name is left in it.
  bool Drop(Watch& watch, PathIndex::iterator itPath);

  PathIndex m_byPath;
  std::unordered_map<int, Watch> m_watches;
  std::unordered_map<int, std::vector<Displaced>> m_displaced;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_WATCHSET_H_
