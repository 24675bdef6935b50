/*
 * Maps watch numbers to directory paths and back. A path in m_byPath belongs to one watch, while a
 * watch may have several names, the first one and those in pMore, each holding an iterator into
 * m_byPath rather than a copy of the path. A name therefore has to leave its watch when its entry
 * is erased; m_byPath.end() in the first means there is no name. When Add() gives a path to
 * another watch, the old one keeps it in m_displaced, so Find() still reports it while WatchAt()
 * gives the new owner.
 */
#include "watch/WatchSet.h"

#include <algorithm>
#include <utility>

namespace vulfix_scan {

namespace {

// Calls `each` with every name `watch` is found by, the first given first.
template <typename WatchT, typename Each>
void ForEachName(WatchT& watch, typename std::map<std::string, int>::iterator itEnd, Each each) {
  // The callback may erase the name's entry from m_byPath: the walk does not use that name again,
  // and erasing from a std::map leaves its other iterators valid.
  if (watch.first.itPath != itEnd) {
    each(watch.first);
  }
  if (watch.pMore != nullptr) {
    for (auto& name : *watch.pMore) {
      each(name);
    }
  }
}

}  // namespace

// Without bAlias the path becomes the watch's only name; with it the path joins the names already
// there.
void CWatchSet::Add(int nWatch, const Directory& directory, bool bAlias) {
  const auto [itWatch, bAdded] =
      m_watches.try_emplace(nWatch, Watch{Name{m_byPath.end(), 0, false}, nullptr});
  Watch& watch = itWatch->second;
  bool bRoot = directory.bRoot;
  if (!bAdded) {
    Name* pSame = nullptr;
    ForEachName(watch, m_byPath.end(), [&](Name& name) {
      if (name.itPath->first == directory.strPath) {
        pSame = &name;
      }
    });
    // A name lost to another watch earlier may be coming back, so it leaves the displaced ones and
    // its root flag is carried over. Without bAlias the other displaced names are dropped too.
    if (const auto itDisplaced = m_displaced.find(nWatch); itDisplaced != m_displaced.end()) {
      std::vector<Displaced>& vecDisplaced = itDisplaced->second;
      const auto itSame =
          std::find_if(vecDisplaced.begin(), vecDisplaced.end(),
                       [&](const Displaced& name) { return name.strPath == directory.strPath; });
      if (itSame != vecDisplaced.end()) {
        bRoot = bRoot || itSame->bRoot;
        vecDisplaced.erase(itSame);
      }
      if (!bAlias || vecDisplaced.empty()) {
        m_displaced.erase(itDisplaced);
      }
    }
    if (pSame != nullptr) {
      pSame->bRoot = pSame->bRoot || bRoot;
      if (!bAlias) {  // the others are names it no longer has
        // Copied first, because pSame may point into the vector that the reset below frees.
        const PathIndex::iterator itKept = pSame->itPath;
        const Name kept = *pSame;
        ForEachName(watch, m_byPath.end(), [&](Name& name) {
          if (name.itPath != itKept) {
            m_byPath.erase(name.itPath);
          }
        });
        watch.first = kept;
        watch.pMore.reset();
      }
      return;
    }
    if (!bAlias) {
      ForEachName(watch, m_byPath.end(), [&](Name& name) { m_byPath.erase(name.itPath); });
      // Marks the first name as free, so that the new one lands there and not in pMore.
      watch.first.itPath = m_byPath.end();
      watch.pMore.reset();
    }
  }
  const auto [itPath, bNewPath] = m_byPath.try_emplace(directory.strPath, nWatch);
  // With "/r/a" held by watch 3, adding it for watch 5 first moves the name to m_displaced[3],
  // then points the entry at 5. The entry itself is reused, so itPath stays valid.
  if (!bNewPath && itPath->second != nWatch) {
    Displace(itPath->second, itPath);
    itPath->second = nWatch;
  }
  const Name name{itPath, directory.nRoot, bRoot};
  if (watch.first.itPath == m_byPath.end()) {
    watch.first = name;
  } else {
    if (watch.pMore == nullptr) {
      watch.pMore = std::make_unique<std::vector<Name>>();
    }
    watch.pMore->push_back(name);
  }
}

void CWatchSet::Displace(int nWatch, PathIndex::iterator itPath) {
  const auto itWatch = m_watches.find(nWatch);
  if (itWatch == m_watches.end()) {
    return;
  }
  // Saved before Drop(), which overwrites or removes the name. The watch stays in m_watches even
  // without another name, or Find() would not get as far as the displaced ones.
  ForEachName(itWatch->second, m_byPath.end(), [&](const Name& name) {
    if (name.itPath == itPath) {
      m_displaced[nWatch].push_back({itPath->first, name.nRoot, name.bRoot});
    }
  });
  Drop(itWatch->second, itPath);
}

// Takes one name from the watch and returns whether one is left. The entry in m_byPath is the
// caller's to erase or to give to another watch.
bool CWatchSet::Drop(Watch& watch, PathIndex::iterator itPath) {
  std::vector<Name>* const pMore = watch.pMore.get();
  if (watch.first.itPath == itPath) {
    if (pMore != nullptr && !pMore->empty()) {
      // The next name moves up, so a watch without a first name has none in pMore either.
      watch.first = pMore->front();
      pMore->erase(pMore->begin());
    } else {
      watch.first.itPath = m_byPath.end();
    }
  } else if (pMore != nullptr) {
    pMore->erase(std::remove_if(pMore->begin(), pMore->end(),
                                [&](const Name& name) { return name.itPath == itPath; }),
                 pMore->end());
  }
  if (pMore != nullptr && pMore->empty()) {
    watch.pMore.reset();
  }
  return watch.first.itPath != m_byPath.end();
}

std::vector<CWatchSet::Directory> CWatchSet::Find(int nWatch) const {
  std::vector<Directory> vecNames;
  const auto it = m_watches.find(nWatch);
  if (it == m_watches.end()) {
    return vecNames;
  }
  const Watch& watch = it->second;
  if (watch.first.itPath != m_byPath.end()) {
    vecNames.push_back({watch.first.itPath->first, watch.first.nRoot, watch.first.bRoot});
  }
  if (watch.pMore != nullptr) {
    for (const Name& name : *watch.pMore) {
      vecNames.push_back({name.itPath->first, name.nRoot, name.bRoot});
    }
  }
  if (const auto itDisplaced = m_displaced.find(nWatch); itDisplaced != m_displaced.end()) {
    for (const Displaced& name : itDisplaced->second) {
      vecNames.push_back({name.strPath, name.nRoot, name.bRoot});
    }
  }
  return vecNames;
}

int CWatchSet::WatchAt(const std::string& strPath) const {
  const auto it = m_byPath.find(strPath);
  return it == m_byPath.end() ? -1 : it->second;
}

std::vector<int> CWatchSet::RemoveTree(const std::string& strPath) {
  std::vector<int> vecRemoved;
  const auto drop = [&](PathIndex::iterator it) {
    const int nWatch = it->second;
    const auto itWatch = m_watches.find(nWatch);
    // Drop() compares iterators, so it has to run before the erase below. A watch that still has
    // displaced names is kept and not returned.
    if (itWatch != m_watches.end() && !Drop(itWatch->second, it) &&
        m_displaced.count(nWatch) == 0) {
      m_watches.erase(itWatch);
      vecRemoved.push_back(nWatch);
    }
    return m_byPath.erase(it);
  };
  const auto itSelf = m_byPath.find(strPath);
  if (itSelf != m_byPath.end()) {
    drop(itSelf);
  }
  // The slash keeps "/a" from taking "/ab" along. The directory itself is looked up apart, since
  // names such as "/a-b" sort between "/a" and "/a/".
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
  // A path that passed to another watch is no longer among these names, so the new owner keeps its
  // entry.
  ForEachName(it->second, m_byPath.end(), [&](const Name& name) { m_byPath.erase(name.itPath); });
  m_displaced.erase(nWatch);
  m_watches.erase(it);
}

}  // namespace vulfix_scan
