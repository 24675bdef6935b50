#include "watch/RuleChanges.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <ovk/FileInfo.h>

namespace vulfix_scan {

namespace {

// The positions in `vecSequence` of a longest strictly increasing run of its values (patience
// sorting: O(n log n)).
std::vector<bool> LongestIncreasing(const std::vector<std::uint32_t>& vecSequence) {
  std::vector<std::uint32_t> vecTails;  // the least last value of a run of each length
  std::vector<std::size_t> vecTailAt;   // where that value is
  std::vector<std::size_t> vecPrevious(vecSequence.size(), SIZE_MAX);
  for (std::size_t i = 0; i < vecSequence.size(); ++i) {
    const std::size_t nLength = static_cast<std::size_t>(
        std::lower_bound(vecTails.begin(), vecTails.end(), vecSequence[i]) - vecTails.begin());
    if (nLength == vecTails.size()) {
      vecTails.push_back(vecSequence[i]);
      vecTailAt.push_back(i);
    } else {
      vecTails[nLength] = vecSequence[i];
      vecTailAt[nLength] = i;
    }
    vecPrevious[i] = nLength > 0 ? vecTailAt[nLength - 1] : SIZE_MAX;
  }
  std::vector<bool> vecIn(vecSequence.size(), false);
  for (std::size_t i = vecTailAt.empty() ? SIZE_MAX : vecTailAt.back(); i != SIZE_MAX;
       i = vecPrevious[i]) {
    vecIn[i] = true;
  }
  return vecIn;
}

}  // namespace

CRuleChanges::CRuleChanges(std::shared_ptr<const CNameFilter> pOld,
                           std::shared_ptr<const CNameFilter> pNew,
                           const std::atomic<bool>* pGiveUp)
    : m_pNew(std::move(pNew)) {
  if (pOld == nullptr || m_pNew == nullptr || !pOld->KeepsRules() || !m_pNew->KeepsRules()) {
    return;
  }
  const auto givenUp = [pGiveUp] { return pGiveUp != nullptr && pGiveUp->load(); };
  const CNameFilter& old = *pOld;
  const CNameFilter& now = *m_pNew;
  std::vector<std::string_view> vecTouched;
  // Most loads change a few rules of a document otherwise as it was: the keys the two begin and
  // end with alike, in place, are kept (touched if their rule changed), and only those between
  // are matched up by their text.
  std::size_t nFront = 0;
  const std::size_t nBoth = std::min(old.Rules(), now.Rules());
  while (nFront < nBoth && old.Key(nFront) == now.Key(nFront)) {
    ++nFront;
  }
  std::size_t nBack = 0;
  while (nBack < nBoth - nFront &&
         old.Key(old.Rules() - 1 - nBack) == now.Key(now.Rules() - 1 - nBack)) {
    ++nBack;
  }
  for (std::size_t n = 0; n < nFront + nBack; ++n) {
    const std::size_t nOld = n < nFront ? n : old.Rules() - 1 - (n - nFront);
    const std::size_t nNew = n < nFront ? n : now.Rules() - 1 - (n - nFront);
    if (old.RuleHash(nOld) != now.RuleHash(nNew)) {
      vecTouched.push_back(now.Key(nNew));
    }
  }
  // Between them: each document's keys in order of their hash and text, so that a key's
  // places in the two meet, once each or more often.
  struct Place {
    std::uint64_t nHash;
    std::uint32_t n;
  };
  const auto sorted = [](const CNameFilter& filter, std::size_t nFrom, std::size_t nTo) {
    std::vector<Place> vecPlaces;
    vecPlaces.reserve(nTo - nFrom);
    for (std::size_t n = nFrom; n < nTo; ++n) {
      vecPlaces.push_back(
          {std::hash<std::string_view>()(filter.Key(n)), static_cast<std::uint32_t>(n)});
    }
    std::sort(vecPlaces.begin(), vecPlaces.end(), [&filter](const Place& a, const Place& b) {
      return a.nHash != b.nHash ? a.nHash < b.nHash : filter.Key(a.n) < filter.Key(b.n);
    });
    return vecPlaces;
  };
  const std::vector<Place> vecOld = sorted(old, nFront, old.Rules() - nBack);
  const std::vector<Place> vecNew = sorted(now, nFront, now.Rules() - nBack);
  if (givenUp()) {
    return;
  }
  // The keys kept between, with the same rule: their places, old and new.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> vecKept;  // (new, old)
  const auto compare = [&](const Place& a, const Place& b) {
    if (a.nHash != b.nHash) {
      return a.nHash < b.nHash ? -1 : 1;
    }
    return old.Key(a.n).compare(now.Key(b.n));
  };
  const auto runOf = [](const std::vector<Place>& vecPlaces, std::size_t i,
                        const CNameFilter& filter) {
    std::size_t nEnd = i + 1;
    while (nEnd < vecPlaces.size() && vecPlaces[nEnd].nHash == vecPlaces[i].nHash &&
           filter.Key(vecPlaces[nEnd].n) == filter.Key(vecPlaces[i].n)) {
      ++nEnd;
    }
    return nEnd;
  };
  for (std::size_t i = 0, j = 0; i < vecOld.size() || j < vecNew.size();) {
    const int nOrder = i == vecOld.size()   ? 1
                       : j == vecNew.size() ? -1
                                            : compare(vecOld[i], vecNew[j]);
    const std::size_t iEnd = nOrder <= 0 ? runOf(vecOld, i, old) : i;
    const std::size_t jEnd = nOrder >= 0 ? runOf(vecNew, j, now) : j;
    if (nOrder == 0 && iEnd - i == 1 && jEnd - j == 1 &&
        old.RuleHash(vecOld[i].n) == now.RuleHash(vecNew[j].n)) {
      vecKept.emplace_back(vecNew[j].n, vecOld[i].n);
    } else {
      // Added, removed, given another rule, or there more than once in either.
      vecTouched.push_back(nOrder <= 0 ? old.Key(vecOld[i].n) : now.Key(vecNew[j].n));
    }
    i = iEnd;
    j = jEnd;
  }
  // Those whose order against the others changed: not in a longest run in the same order.
  std::sort(vecKept.begin(), vecKept.end());
  std::vector<std::uint32_t> vecKeptOld;
  vecKeptOld.reserve(vecKept.size());
  for (const auto& [nNew, nOld] : vecKept) {
    vecKeptOld.push_back(nOld);
  }
  const std::vector<bool> vecInOrder = LongestIncreasing(vecKeptOld);
  for (std::size_t i = 0; i < vecKept.size(); ++i) {
    if (!vecInOrder[i]) {
      vecTouched.push_back(now.Key(vecKept[i].first));  // moved
    }
  }
  // A name comes or goes only with a key added or removed: among the touched keys' names.
  for (const std::string_view key : vecTouched) {
    std::string strName = ovk::CFileInfo(std::string(key)).fileName();
    if (old.HasFileName(strName) != now.HasFileName(strName)) {
      m_names.insert(std::move(strName));
    }
  }
  if (givenUp()) {
    return;
  }
  auto pTouched = std::make_unique<const CKeySearch>(vecTouched, pGiveUp);
  if (pTouched->GaveUp()) {
    m_names.clear();
    return;
  }
  m_nTouched = vecTouched.size();
  m_pTouched = std::move(pTouched);
}

bool CRuleChanges::MayChange(const std::string& strPath) const {
  if (m_pTouched == nullptr) {
    return true;
  }
  if (m_nTouched == 0) {
    return false;
  }
  const std::string strName = ovk::CFileInfo(strPath).fileName();
  if (!m_names.empty() && m_names.count(strName) != 0) {
    return true;
  }
  return m_pNew->HasFileName(strName) && m_pTouched->AnyIn(strPath);
}

}  // namespace vulfix_scan
