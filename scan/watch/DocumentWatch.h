// The way to the rule document, watched: the folder of the document and of every symbolic link
// on the way to it, for the names taken there, so that a document rewritten, replaced, or
// reached anew through a link swapped is loaded again.
#ifndef MORVILVULFIX_SCAN_WATCH_DOCUMENTWATCH_H_
#define MORVILVULFIX_SCAN_WATCH_DOCUMENTWATCH_H_

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vulfix_scan {

// Not thread-safe. Its inotify descriptor is its own: a folder on the way may lie in the
// watched tree, whose watches come and go.
class CDocumentWatch {
 public:
  CDocumentWatch() = default;
  ~CDocumentWatch();
  CDocumentWatch(const CDocumentWatch&) = delete;
  CDocumentWatch& operator=(const CDocumentWatch&) = delete;

  // Watches the way to `strPath` afresh, down from the file system's root: a folder on the way
  // that is missing is watched for in its parent. `failed` is told of a folder that cannot be
  // watched (with errno's value) or of the descriptor that cannot be made (with an empty path).
  void Watch(const std::string& strPath,
             const std::function<void(const std::string&, int)>& failed);

  // A descriptor that polls readable while events wait; -1 when there is none.
  int Fd() const { return m_nFd; }

  // Reads what waits; returns whether any of it may change the document or the way to it (then
  // the way is to be watched afresh before the document is read).
  bool ReadChanged();

 private:
  int m_nFd = -1;
  std::unordered_map<int, std::vector<std::string>> m_names;  // by watch: the names taken
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_DOCUMENTWATCH_H_
