// The way to a path, watched: the folder of the path and of every symbolic link on the way to
// it, for the names taken there. The rule document's way, so that a document rewritten, replaced,
// or reached anew through a link swapped is loaded again; the roots' ways, so that a root that
// comes to lead elsewhere is noticed.
#ifndef MORVILVULFIX_SCAN_WATCH_WAYWATCH_H_
#define MORVILVULFIX_SCAN_WATCH_WAYWATCH_H_

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Status.h"

namespace vulfix_scan {

// Not thread-safe. Its inotify descriptor is its own: a folder on the way may lie in the
// watched tree, whose watches come and go.
class CWayWatch {
 public:
  CWayWatch() = default;
  ~CWayWatch();
  CWayWatch(const CWayWatch&) = delete;
  CWayWatch& operator=(const CWayWatch&) = delete;

  // Watches the way to each of `vecPaths` afresh, down from the file system's root: a folder on
  // the way that is missing is watched for in its parent. `failed` is told of a folder that
  // cannot be watched, and why, or of the descriptor that cannot be made (with an empty path).
  void Watch(const std::vector<std::string>& vecPaths,
             const std::function<void(const std::string&, const Status&)>& failed);

  // A descriptor that polls readable while events wait; -1 when there is none.
  int Fd() const { return m_nFd; }

  // Reads what waits; returns whether any of it may change a path or the way to it (then the
  // ways are to be watched afresh before the paths are looked at).
  bool ReadChanged();

 private:
  // Watches the way to `strPath`, as Watch() does.
  void WatchWay(const std::string& strPath,
                const std::function<void(const std::string&, const Status&)>& failed);

  int m_nFd = -1;
  std::unordered_map<int, std::vector<std::string>> m_names;  // by watch: the names taken
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_WAYWATCH_H_
