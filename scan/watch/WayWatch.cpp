#include "watch/WayWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace vulfix_scan {

namespace {

// Any change of the names in a folder on the way, and the folder's own removal or rename.
constexpr std::uint32_t kDocumentEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                          IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The most symbolic links followed on the way, as the kernel's limit.
constexpr int kMaxLinks = 40;

}  // namespace

CWayWatch::~CWayWatch() {
  if (m_nFd >= 0) {
    close(m_nFd);
  }
}

void CWayWatch::Watch(const std::vector<std::string>& vecPaths,
                      const std::function<void(const std::string&, const Status&)>& failed) {
  if (m_nFd >= 0) {
    close(m_nFd);  // and every watch with it
  }
  m_names.clear();
  m_nFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (m_nFd < 0) {
    failed("", Status::FromErrno(errno));
    return;
  }
  for (const std::string& strPath : vecPaths) {
    WatchWay(strPath, failed);
  }
}

void CWayWatch::WatchWay(const std::string& strPath,
                         const std::function<void(const std::string&, const Status&)>& failed) {
  const auto watchName = [&](const fs::path& folder, const std::string& strName) {
    const int nWatch = inotify_add_watch(m_nFd, folder.c_str(), kDocumentEvents);
    if (nWatch < 0) {
      failed(folder.string(), Status::FromErrno(errno));
      return false;
    }
    std::vector<std::string>& vecNames = m_names[nWatch];
    if (std::find(vecNames.begin(), vecNames.end(), strName) == vecNames.end()) {
      vecNames.push_back(strName);
    }
    return true;
  };
  fs::path path = fs::absolute(strPath).lexically_normal();
  for (int nLinks = 0; nLinks <= kMaxLinks; ++nLinks) {
    std::vector<fs::path> vecNames;
    for (const fs::path& name : path.relative_path()) {
      if (!name.empty()) {
        vecNames.push_back(name);
      }
    }
    // Down from the root to the first name that is a link, is missing, or is the document.
    fs::path folder = path.root_path();
    std::size_t i = 0;
    struct stat info {};
    for (; i < vecNames.size(); ++i) {
      const bool bThere = lstat((folder / vecNames[i]).c_str(), &info) == 0;
      if (!bThere || S_ISLNK(info.st_mode) || i + 1 == vecNames.size()) {
        break;
      }
      folder /= vecNames[i];
    }
    if (i == vecNames.size() || !watchName(folder, vecNames[i].string()) ||
        !S_ISLNK(info.st_mode)) {
      return;  // the document, or the name it waits for, is watched
    }
    std::error_code error;
    const fs::path target = fs::read_symlink(folder / vecNames[i], error);
    if (error) {
      return;
    }
    // The way goes on from where the link leads, with the names after it.
    fs::path next = target.is_absolute() ? target : folder / target;
    for (std::size_t j = i + 1; j < vecNames.size(); ++j) {
      next /= vecNames[j];
    }
    path = next.lexically_normal();
  }
}

bool CWayWatch::ReadChanged() {
  alignas(inotify_event) char buffer[1 << 14];
  const ssize_t nRead = read(m_nFd, buffer, sizeof buffer);
  bool bChanged = false;
  for (ssize_t nAt = 0; nAt < nRead;) {
    const auto* pEvent = reinterpret_cast<const inotify_event*>(buffer + nAt);
    nAt += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
    const auto it = m_names.find(pEvent->wd);
    if ((pEvent->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
      bChanged = true;
    } else if (it != m_names.end() && pEvent->len > 0) {
      bChanged = bChanged || std::find(it->second.begin(), it->second.end(),
                                       std::string(pEvent->name)) != it->second.end();
    }
  }
  return bChanged;
}

}  // namespace vulfix_scan
