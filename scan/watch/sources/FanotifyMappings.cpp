/*
 * Answers which watches a path or handle belongs to by scanning one list, kept in the order the
 * mappings were added. Path questions rest on Below(), asked in either direction, and Covers()
 * builds on Closest(). The list changes only in Add() and Remove(), so callers on several threads
 * need one lock around all of these calls.
 */
#include "watch/sources/FanotifyMappings.h"

#include <utility>

#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// The pointer leads into m_mappings: the next Add() or Remove() may leave it dangling.
const CFanotifyMappings::Mapping* CFanotifyMappings::Closest(const std::string& strPath) const {
  const Mapping* pBest = nullptr;
  std::string strRest;
  for (const Mapping& mapping : m_mappings) {
    // All holders of one path lie on the same line of ancestors, so the longest is the deepest.
    if (Below(strPath, mapping.strPath, strRest) &&
        (pBest == nullptr || mapping.strPath.size() > pBest->strPath.size())) {
      pBest = &mapping;
    }
  }
  return pBest;
}

bool CFanotifyMappings::Covers(const std::string& strPath, const std::string& strCanonical) const {
  const Mapping* pAbove = Closest(strPath);
  std::string strRest;
  // With "/r" mapped to "/data/r", "/r/a/b" leaves "a/b" and is covered only if the kernel says
  // "/data/r/a/b"; behind a link it says otherwise.
  return pAbove != nullptr && Below(strPath, pAbove->strPath, strRest) &&
         JoinPath(pAbove->strCanonical, strRest) == strCanonical;
}

int CFanotifyMappings::WatchOf(const std::string& strCanonical, bool bRoot) const {
  for (const Mapping& mapping : m_mappings) {
    // A root is served only by a root's mapping, any other directory by either sort.
    if (mapping.strCanonical == strCanonical && (mapping.bRoot || !bRoot)) {
      return mapping.nWatch;
    }
  }
  return -1;
}

int CFanotifyMappings::Add(std::string strCanonical, std::string strPath, std::string strHandle,
                           bool bRoot) {
  // Numbers start at 1 and are not reused after Remove(), so a late event cannot pass for a newer
  // mapping's.
  const int nWatch = ++m_nLastWatch;
  m_mappings.push_back(
      {nWatch, std::move(strCanonical), std::move(strPath), std::move(strHandle), bRoot});
  return nWatch;
}

bool CFanotifyMappings::Remove(int nWatch, std::string& strHandle) {
  for (auto it = m_mappings.begin(); it != m_mappings.end(); ++it) {
    if (it->nWatch == nWatch) {
      strHandle = std::move(it->strHandle);
      m_mappings.erase(it);
      return true;
    }
  }
  return false;
}

bool CFanotifyMappings::AnyAtOrBelow(const std::string& strCanonical) const {
  std::string strRest;
  for (const Mapping& mapping : m_mappings) {
    if (Below(mapping.strCanonical, strCanonical, strRest)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> CFanotifyMappings::Canonicals() const {
  std::vector<std::string> vecCanonical;
  for (const Mapping& mapping : m_mappings) {
    vecCanonical.push_back(mapping.strCanonical);
  }
  return vecCanonical;
}

std::vector<int> CFanotifyMappings::WatchesOf(const std::string& strKey) const {
  std::vector<int> vecWatches;
  for (const Mapping& mapping : m_mappings) {
    // One directory may match twice, as a root and as a link's target.
    if (mapping.strHandle == strKey) {
      vecWatches.push_back(mapping.nWatch);
    }
  }
  return vecWatches;
}

}  // namespace vulfix_scan
