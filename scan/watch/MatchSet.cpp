/*
 * Keeps two structures in step: a map of matches ordered by path, and a hash index that leads from
 * a file's device and inode to the map's own keys. Withdrawals all end in Erase(), which drops the
 * index entry before the map node it points into. The ordering lets everything below a directory
 * be withdrawn as one contiguous range. Staleness is a comparison of numbers: a match last seen in
 * a pass below the given one is stale.
 */
#include "watch/MatchSet.h"

namespace vulfix_scan {

CMatchSet::Change CMatchSet::Matched(const std::string& strPath, const std::string& strRule,
                                     unsigned long nPass) {
  // A path already there keeps its entry untouched by this call, the file recorded for it
  // included.
  const auto [it, bNew] = m_matches.try_emplace(strPath, Match{strRule, nPass, FileState()});
  if (bNew) {
    Counted();
    return Change::kNew;
  }
  // Refreshed before the rules are compared, so that a match reported as kSame also survives the
  // next WithdrawStale() for this pass.
  it->second.nPass = nPass;
  if (it->second.strRule == strRule) {
    return Change::kSame;
  }
  it->second.strRule = strRule;
  return Change::kChanged;
}

const FileState* CMatchSet::File(const std::string& strPath) const {
  const auto it = m_matches.find(strPath);
  return it != m_matches.end() ? &it->second.file : nullptr;
}

void CMatchSet::SetFile(const std::string& strPath, const FileState& file) {
  const auto it = m_matches.find(strPath);
  if (it == m_matches.end()) {
    return;
  }
  // Must come before the file is replaced: the index entry is found by the old device and inode,
  // and one left behind would point at a freed key once the match is erased.
  Unindex(it);
  it->second.file = file;
  Index(it);
}

std::vector<std::string> CMatchSet::PathsOf(const FileFacts& facts) const {
  std::vector<std::string> vecPaths;
  const auto [itFirst, itEnd] = m_byIdentity.equal_range({facts.nDevice, facts.nInode});
  for (auto it = itFirst; it != itEnd; ++it) {
    vecPaths.push_back(*it->second);
  }
  return vecPaths;
}

void CMatchSet::Index(Matches::iterator it) {
  if (it->second.file.bKnown) {
    const FileFacts& facts = it->second.file.facts;
    m_byIdentity.emplace(Identity{facts.nDevice, facts.nInode}, &it->first);
  }
}

void CMatchSet::Unindex(Matches::iterator it) {
  if (!it->second.file.bKnown) {
    return;
  }
  const FileFacts& facts = it->second.file.facts;
  const auto [itFirst, itEnd] = m_byIdentity.equal_range({facts.nDevice, facts.nInode});
  for (auto itAt = itFirst; itAt != itEnd; ++itAt) {
    // Hard links share an identity, so the range can hold several paths; the key's address tells
    // this match's entry from theirs.
    if (itAt->second == &it->first) {
      m_byIdentity.erase(itAt);
      return;
    }
  }
}

CMatchSet::Matches::iterator CMatchSet::Erase(Matches::iterator it) {
  Unindex(it);
  return m_matches.erase(it);
}

bool CMatchSet::StaleSince(const std::string& strPath, unsigned long nPass) const {
  const auto it = m_matches.find(strPath);
  return it != m_matches.end() && it->second.nPass < nPass;
}

bool CMatchSet::Withdraw(const std::string& strPath) {
  const auto it = m_matches.find(strPath);
  if (it == m_matches.end()) {
    return false;
  }
  Erase(it);
  Counted();
  return true;
}

std::size_t CMatchSet::WithdrawTree(const std::string& strPath,
                                    const std::function<void(const std::string&)>& each) {
  return WithdrawStaleTree(strPath, kEveryPass, each);
}

std::size_t CMatchSet::WithdrawBelow(const std::string& strPath,
                                     const std::function<void(const std::string&)>& each) {
  return WithdrawStaleBelow(strPath, kEveryPass, each);
}

std::size_t CMatchSet::WithdrawStaleTree(const std::string& strPath, unsigned long nPass,
                                         const std::function<void(const std::string&)>& each) {
  std::size_t nWithdrawn = 0;
  // The entry is gone before `each` runs, so `strPath` must not refer to a key of this set.
  if (StaleSince(strPath, nPass) && Withdraw(strPath)) {
    each(strPath);
    ++nWithdrawn;
  }
  return nWithdrawn + WithdrawStaleBelow(strPath, nPass, each);
}

std::size_t CMatchSet::WithdrawStaleBelow(const std::string& strPath, unsigned long nPass,
                                          const std::function<void(const std::string&)>& each) {
  std::size_t nWithdrawn = 0;
  // The slash keeps siblings out: for "/a/b" the prefix is "/a/b/", which "/a/b/c" has and "/a/bc"
  // has not.
  const std::string strPrefix = strPath + "/";
  for (auto it = m_matches.lower_bound(strPrefix);
       it != m_matches.end() && it->first.compare(0, strPrefix.size(), strPrefix) == 0;) {
    if (it->second.nPass >= nPass) {
      ++it;
      continue;
    }
    // Called before the erase because its argument is the map's own key; `each` must not change
    // the set.
    each(it->first);
    it = Erase(it);
    ++nWithdrawn;
  }
  Counted();
  return nWithdrawn;
}

std::size_t CMatchSet::WithdrawStale(unsigned long nPass,
                                     const std::function<void(const std::string&)>& each) {
  return WithdrawStale(
      nPass, [](const std::string&) { return false; }, each);
}

std::size_t CMatchSet::WithdrawStale(unsigned long nPass,
                                     const std::function<bool(const std::string&)>& keep,
                                     const std::function<void(const std::string&)>& each) {
  std::size_t nWithdrawn = 0;
  for (auto it = m_matches.begin(); it != m_matches.end();) {
    // `keep` is asked about stale paths only.
    if (it->second.nPass >= nPass || keep(it->first)) {
      ++it;
      continue;
    }
    each(it->first);
    it = Erase(it);
    ++nWithdrawn;
  }
  Counted();
  return nWithdrawn;
}

}  // namespace vulfix_scan
