// The directories a fanotify source watches, each a mapping from the path the kernel names it by
// to the path the watch does: they differ below a link followed, or a root given through one.
// Pure bookkeeping: nothing here asks the kernel.
#ifndef MORVILVULFIX_SCAN_WATCH_SOURCES_FANOTIFYMAPPINGS_H_
#define MORVILVULFIX_SCAN_WATCH_SOURCES_FANOTIFYMAPPINGS_H_

#include <string>
#include <vector>

#include "watch/sources/HandlePaths.h"

namespace vulfix_scan {

// Not thread-safe.
class CFanotifyMappings {
 public:
  struct Mapping {
    int nWatch;
    std::string strCanonical;  // the directory's path as the kernel names it
    std::string strPath;       // as the watch names it
    std::string strHandle;     // HandleKey()
    bool bRoot;                // a root given on the command line
  };

  // Whether the directory at `strPath`, `strCanonical` as the kernel names it, lies where the
  // mapping above it says, and so is covered by it.
  bool Covers(const std::string& strPath, const std::string& strCanonical) const;
  // The watch of the mapping of `strCanonical` that serves a directory (a root with `bRoot`), or
  // -1.
  int WatchOf(const std::string& strCanonical, bool bRoot) const;
  // A new mapping, and its watch.
  int Add(std::string strCanonical, std::string strPath, std::string strHandle, bool bRoot);
  // Removes the mapping of `nWatch`, setting `strHandle` to its directory's key; false when there
  // is none.
  bool Remove(int nWatch, std::string& strHandle);

  // Whether a directory watched lies at or below `strCanonical`.
  bool AnyAtOrBelow(const std::string& strCanonical) const;
  // The paths the kernel names the directories watched by.
  std::vector<std::string> Canonicals() const;
  // The watches of the directory whose key is `strKey`.
  std::vector<int> WatchesOf(const std::string& strKey) const;
  // Calls `each(nWatch, strRest)` for every directory watched that holds `strCanonical`, with
  // what follows its path there ("" for the directory itself).
  template <typename Each>
  void ForEachHolding(const std::string& strCanonical, Each each) const {
    std::string strRest;
    for (const Mapping& mapping : m_mappings) {
      if (Below(strCanonical, mapping.strCanonical, strRest)) {
        each(mapping.nWatch, strRest);
      }
    }
  }

 private:
  // The mapping whose directory holds `strPath` (as the watch names it) most closely, or null.
  const Mapping* Closest(const std::string& strPath) const;

  int m_nLastWatch = 0;
  std::vector<Mapping> m_mappings;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_SOURCES_FANOTIFYMAPPINGS_H_
