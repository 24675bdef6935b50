// The directory walk of vulfix-scan.
#ifndef MORVILVULFIX_SCAN_TREEWALKER_H_
#define MORVILVULFIX_SCAN_TREEWALKER_H_

#include <string>

namespace vulfix_scan {

class ITreeVisitor {
 public:
  // A regular file under the walked directory, named by the directory text joined with the
  // entries' names by '/'. Returns false to end the whole walk.
  virtual bool OnFile(const std::string& strPath) = 0;
  // An entry that could not be read, or a link that could not be followed; the walk goes on.
  virtual void OnError(const std::string& strPath, const std::string& strReason) = 0;

 protected:
  ~ITreeVisitor() = default;
};

// Walks a directory tree depth first, in the order the directories list their entries, without
// recursion and without a system call per entry where the file system reports entry types (as
// find does). Symbolic links below the root are skipped unless `bFollow`; when followed, a link
// to a directory that is being walked is reported as a loop and not entered again.
class CTreeWalker {
 public:
  explicit CTreeWalker(bool bFollow) : m_bFollow(bFollow) {}

  // Walks the directory `strRoot` (a link given here is followed). Returns false when the
  // visitor ended the walk.
  bool Walk(const std::string& strRoot, ITreeVisitor& visitor) const;

 private:
  bool m_bFollow;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_TREEWALKER_H_
