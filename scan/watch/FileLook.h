// What is at a path of the watch's now, looked at as the walk of its root reaches it: from the
// root's directory down, one name at a time and never through a symbolic link (but with -L, as
// the walk follows them), so that a path renamed or replaced meanwhile never leads the look
// outside the roots. A match is of a path's text alone, and comes to the live set without the
// descriptors its walk held (from a walk's matching thread, or later still): this is how its
// file's facts are taken then.
#ifndef MORVILVULFIX_SCAN_WATCH_FILELOOK_H_
#define MORVILVULFIX_SCAN_WATCH_FILELOOK_H_

#include <string>
#include <vector>

#include "Status.h"
#include "watch/FileFacts.h"

namespace vulfix_scan {

// Const once made: any thread, at once.
class CFileLook {
 public:
  // A root as walked; `bFile`: a file given as a root, looked at through a link given there, as
  // a scan queries it.
  struct Root {
    std::string strPath;
    bool bFile = false;
  };

  CFileLook() = default;
  CFileLook(std::vector<Root> vecRoots, bool bFollow)
      : m_vecRoots(std::move(vecRoots)), m_bFollow(bFollow) {}

  void SetRoots(std::vector<Root> vecRoots, bool bFollow) {
    m_vecRoots = std::move(vecRoots);
    m_bFollow = bFollow;
  }

  // The facts of what is at `strPath` (below a root, or a file root itself), in `facts`. With
  // `pFd`, the entry is kept open there (O_PATH, the caller closes it), for its content to be
  // read as the file these facts are of. ENOENT when nothing is there, or the way to it is no
  // longer one the walk would take (a directory on it replaced by a link); EXDEV for a path
  // below no root.
  Status Look(const std::string& strPath, FileFacts& facts, int* pFd = nullptr) const;

 private:
  // The root whose walk reaches `strPath` in the fewest names, or null; `nAfter` where the
  // names below it begin in `strPath`.
  const Root* RootOf(const std::string& strPath, std::size_t& nAfter) const;

  std::vector<Root> m_vecRoots;
  bool m_bFollow = false;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_FILELOOK_H_
