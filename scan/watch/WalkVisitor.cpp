#include "watch/WalkVisitor.h"

#include <dirent.h>

#include <cerrno>

namespace vulfix_scan {

namespace {

// The paths a visitor keeps before it tells them: few enough to be told while the others wait.
constexpr std::size_t kFoundBytes = 16 << 10;

}  // namespace

CWalkVisitor::~CWalkVisitor() {
  if (!m_strFound.empty()) {
    m_host.Found(m_strFound);
  }
}

bool CWalkVisitor::OnEntry(const std::string& strPath, unsigned char nType) {
  // The signals are read once in a while in a large directory too.
  if (++m_nUntilLook % 256 == 0 ? m_host.StopAsked() : m_host.StopSeen()) {
    return false;
  }
  m_strFound.append(strPath.data(), strPath.size() + 1);  // with its NUL
  if (m_strFound.size() >= kFoundBytes) {
    m_host.Found(m_strFound);
    m_strFound.clear();
  }
  switch (m_ePurpose) {
    case WalkPurpose::kScan:
    case WalkPurpose::kReconcile:
      return m_querier.OnEntry(strPath, nType);
    case WalkPurpose::kSettled:
      return m_querier.Query(strPath);
    case WalkPurpose::kWatchOnly:
      return true;
    case WalkPurpose::kAppeared:
      break;
  }
  if (nType == DT_DIR) {
    return m_querier.Query(strPath);  // selected by the walk as it entered it: nothing to settle
  }
  m_host.Appeared(strPath, nType, m_nRoot);
  return true;
}

void CWalkVisitor::OnError(const std::string& strPath, const Status& why) {
  // An entry gone, or made something else, between its listing and its opening is the churn a
  // watched tree lives with; its events follow.
  if (why.Errno() == EMFILE || why.Errno() == ENFILE || why.Errno() == ENOMEM) {
    m_host.Starved(strPath, why.Errno());
  } else if (why.Errno() != ENOENT && why.Errno() != ENOTDIR) {
    m_host.Warn(strPath, why);
  }
}

// Once a directory, the signals are read: a tree of directories alone has no entries to look at
// the flag, and a walk asked to end watches nothing more.
bool CWalkVisitor::OnDirectory(const std::string& strPath, int nFd, long long nDepth) {
  if (m_host.StopAsked()) {
    return false;
  }
  m_host.Entered(strPath, nFd, m_nRoot, nDepth, m_ePurpose != WalkPurpose::kReconcile);
  return !m_host.StopAsked();
}

}  // namespace vulfix_scan
