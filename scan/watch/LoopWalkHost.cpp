#include "watch/LoopWalkHost.h"

#include <dirent.h>

namespace vulfix_scan {

void CLoopWalkHost::Entered(const std::string& strPath, int nFd, std::size_t nRoot,
                            long long nDepth, bool bWatch) {
  // A source that sees trees needs a watch of the roots only, and of where links lead.
  if (bWatch && (!m_watches.Source().WatchesTrees() || nDepth == 0 || m_bFollow)) {
    m_watches.Add(strPath, nFd, nRoot, nDepth == 0);
  }
  m_watches.Source().Entered(nFd);
  m_notify.PetIfDue();  // a walk of a large tree is no hang
}

// A file found by a walk of a directory made or moved in: it appeared with its directory, before
// the directory's watch took hold, and is answered once settled, once the walk is over.
void CLoopWalkHost::Appeared(const std::string& strPath, unsigned char nType, std::size_t nRoot) {
  m_appeared.Add(strPath, nRoot, nType == DT_REG);
}

}  // namespace vulfix_scan
