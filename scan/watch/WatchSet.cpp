#include "watch/WatchSet.h"

#include <utility>

namespace vulfix_scan {

void CWatchSet::Add(int nWatch, const Directory& directory) {
  const auto [itWatch, bAdded] =
      m_watches.try_emplace(nWatch, Watch{m_byPath.end(), directory.nRoot, directory.bRoot});
  bool bRoot = directory.bRoot;
  if (!bAdded) {
    Watch& watch = itWatch->second;
    bool bSameName = false;
    if (const auto itDisplaced = m_displaced.find(nWatch); itDisplaced != m_displaced.end()) {
      bSameName = itDisplaced->second == directory.strPath;
      m_displaced.erase(itDisplaced);
    } else {
      bSameName = watch.itPath->first == directory.strPath;
      if (!bSameName) {
        m_byPath.erase(watch.itPath);
      }
    }
    bRoot = directory.bRoot || (watch.bRoot && bSameName);
  }
  const auto [itPath, bNewPath] = m_byPath.try_emplace(directory.strPath, nWatch);
  if (!bNewPath && itPath->second != nWatch) {
    m_displaced[itPath->second] = directory.strPath;
    itPath->second = nWatch;
  }
  itWatch->second = Watch{itPath, directory.nRoot, bRoot};
}

std::optional<CWatchSet::Directory> CWatchSet::Find(int nWatch) const {
  const auto it = m_watches.find(nWatch);
  if (it == m_watches.end()) {
    return std::nullopt;
  }
  const auto itDisplaced = m_displaced.find(nWatch);
  return Directory{
      itDisplaced != m_displaced.end() ? itDisplaced->second : it->second.itPath->first,
      it->second.nRoot, it->second.bRoot};
}

int CWatchSet::WatchAt(const std::string& strPath) const {
  const auto it = m_byPath.find(strPath);
  return it == m_byPath.end() ? -1 : it->second;
}

std::vector<int> CWatchSet::RemoveTree(const std::string& strPath) {
  std::vector<int> vecRemoved;
  const auto drop = [&](PathIndex::iterator it) {
    vecRemoved.push_back(it->second);
    m_watches.erase(it->second);
    return m_byPath.erase(it);
  };
  const auto itSelf = m_byPath.find(strPath);
  if (itSelf != m_byPath.end()) {
    drop(itSelf);
  }
  const std::string strPrefix = strPath + "/";
  for (auto it = m_byPath.lower_bound(strPrefix);
       it != m_byPath.end() && it->first.compare(0, strPrefix.size(), strPrefix) == 0;) {
    it = drop(it);
  }
  return vecRemoved;
}

void CWatchSet::Forget(int nWatch) {
  const auto it = m_watches.find(nWatch);
  if (it == m_watches.end()) {
    return;
  }
  if (m_displaced.erase(nWatch) == 0) {
    m_byPath.erase(it->second.itPath);
  }
  m_watches.erase(it);
}

}  // namespace vulfix_scan
