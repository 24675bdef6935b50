// What a load changed between the rules in force and the new ones, as far as the answers go: the
// paths whose answer may differ, so that a reload asks about those only.
#ifndef MORVILVULFIX_SCAN_WATCH_RULECHANGES_H_
#define MORVILVULFIX_SCAN_WATCH_RULECHANGES_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>

#include "rules/KeySearch.h"
#include "rules/NameFilter.h"

namespace vulfix_scan {

// The plug-in answers a path whose file name is some key's with the first rule, in document
// order, whose key occurs in it. So the answer for a path can differ between two documents only
// where its file name is in one document's names and not the other's, or where a key that occurs
// in it is touched: added, removed, given another rule, or moved (its order against the other
// keys kept changed; the keys kept in order are a longest run of them in the same order in both).
// Any other path has the same keys in it, with the same rules in the same order, and the same
// answer.
//
// Immutable once made: any thread may ask it.
class CRuleChanges {
 public:
  // The changes from `pOld`'s rules to `pNew`'s. Where either cannot tell its rules (null, a
  // union), every path may change. `*pGiveUp` set: it stops where it stands, and every path may
  // change.
  CRuleChanges(std::shared_ptr<const CNameFilter> pOld, std::shared_ptr<const CNameFilter> pNew,
               const std::atomic<bool>* pGiveUp = nullptr);

  // Whether the answer for `strPath` may differ from the one the old rules gave: always, unless
  // the changes were told key by key.
  bool MayChange(const std::string& strPath) const;
  // How many keys are touched; whether the changes were told key by key (else every path may
  // change).
  std::size_t Touched() const { return m_nTouched; }
  bool KeyByKey() const { return m_pTouched != nullptr; }

 private:
  const std::shared_ptr<const CNameFilter> m_pNew;
  std::unordered_set<std::string> m_names;  // file names in one document's names only
  std::unique_ptr<const CKeySearch> m_pTouched;
  std::size_t m_nTouched = 0;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_RULECHANGES_H_
