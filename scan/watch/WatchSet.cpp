#include "watch/WatchSet.h"

namespace vulfix_scan {

void CWatchSet::Add(int nWatch, const Directory& directory) {
  const auto [it, bAdded] = m_watches.try_emplace(nWatch, directory);
  if (!bAdded) {
    const auto itOld = m_byPath.find(it->second.strPath);
    if (itOld != m_byPath.end() && itOld->second == nWatch) {
      m_byPath.erase(itOld);
    }
    const bool bRoot =
        directory.bRoot || (it->second.bRoot && it->second.strPath == directory.strPath);
    it->second = directory;
    it->second.bRoot = bRoot;
  }
  m_byPath[directory.strPath] = nWatch;
}

const CWatchSet::Directory* CWatchSet::Find(int nWatch) const {
  const auto it = m_watches.find(nWatch);
  return it == m_watches.end() ? nullptr : &it->second;
}

int CWatchSet::WatchAt(const std::string& strPath) const {
  const auto it = m_byPath.find(strPath);
  return it == m_byPath.end() ? -1 : it->second;
}

std::vector<int> CWatchSet::RemoveTree(const std::string& strPath) {
  std::vector<int> vecRemoved;
  const auto drop = [&](std::map<std::string, int>::iterator it) {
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
  const auto itPath = m_byPath.find(it->second.strPath);
  if (itPath != m_byPath.end() && itPath->second == nWatch) {
    m_byPath.erase(itPath);
  }
  m_watches.erase(it);
}

}  // namespace vulfix_scan
