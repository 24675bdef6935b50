// The filter a host holds beside the plug-in: the paths the plug-in may find a rule for.
#ifndef MORVILVULFIX_SCAN_RULES_NAMEFILTER_H_
#define MORVILVULFIX_SCAN_RULES_NAMEFILTER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules/KeySearch.h"
#include "rules/RuleIndex.h"

namespace vulfix_scan {

// The paths the plug-in may find a rule for, with a rule document: those whose file name is the
// file name of a rule's key (taken with the host's CFileInfo, as the plug-in takes it) and in
// which some rule's key occurs (CKeySearch). The plug-in answers "no rule" for any other path, so
// a host holding the filter may leave that question out. Immutable once made: any thread may read
// it.
//
// It holds one copy of the keys, one after the other in document order; the file names are a flat
// hash table of places in that copy (a name is the end of its key), so that a million names cost
// two allocations, not a million.
class CNameFilter {
 public:
  // The filter for `strText`, read with the plug-in's parse routine; null when the routine
  // rejects the text. Without `bSearchKeys` the keys are not searched: the filter then passes
  // every path whose file name passes, until WithKeySearch() adds the search for its keys. With
  // `bKeepRules`, the rules' texts are read too, to keep their hashes (KeepsRules()).
  static std::shared_ptr<const CNameFilter> FromDocument(const std::string& strText,
                                                         bool bSearchKeys = true,
                                                         bool bKeepRules = false);
  // The same from a document already read into `index`, which the routine accepted.
  static std::shared_ptr<const CNameFilter> FromIndex(const CRuleIndex& index,
                                                      bool bSearchKeys = true);
  // `pNames`, made without its key search, with the search for its keys: the same names,
  // shared, not copied. Null when `*pGiveUp` was set before the search was made. `beforeTrie`:
  // see CKeySearch.
  static std::shared_ptr<const CNameFilter> WithKeySearch(
      const std::shared_ptr<const CNameFilter>& pNames, const std::atomic<bool>* pGiveUp = nullptr,
      const std::function<void()>& beforeTrie = {});
  // `pNames`, made without its key search, with `pSame`'s search, when `pSame` searches the very
  // keys `pNames` holds, in the same order (a document whose rules alone changed): shared, not
  // made again. Null otherwise.
  static std::shared_ptr<const CNameFilter> WithKeySearchOf(
      const std::shared_ptr<const CNameFilter>& pNames,
      const std::shared_ptr<const CNameFilter>& pSame);
  // What passes while either document may be in force: exactly the paths either passes. The two
  // are shared, not copied.
  static std::shared_ptr<const CNameFilter> Union(
      const std::shared_ptr<const CNameFilter>& pFirst,
      const std::shared_ptr<const CNameFilter>& pSecond);

  // Whether the plug-in may find a rule for `strPath`: its file name passes and a key occurs.
  bool Passes(const std::string& strPath) const;
  // Whether it searches the keys (or, for a union, every part does); false for a filter made
  // without its search.
  bool SearchesKeys() const;
  // The two tests apart, for --explain.
  bool NamePasses(const std::string& strPath) const;
  bool KeyOccursIn(const std::string& strPath) const;
  // How many file names pass (for a union, those of its first part).
  std::size_t Size() const;
  // The memory the key search holds.
  std::size_t KeySearchBytes() const;
  // How many rules the plug-in keeps from the document it was made from; with Union(), the
  // first's.
  std::size_t Rules() const { return m_nRules; }

  // The rules as the document gave them, in its order, for what a load changes: whether they are
  // kept here (made from an index, or with FromDocument()'s `bKeepRules`; never for a union), rule
  // `nRule`'s key, and a hash of its rule's text (64 bits: two texts that differ have the same
  // hash about never).
  bool KeepsRules() const;
  std::string_view Key(std::size_t nRule) const;
  std::uint64_t RuleHash(std::size_t nRule) const;
  // Whether `name` is the file name of a rule's key (not for a union).
  bool HasFileName(std::string_view name) const;

 private:
  // A run of bytes in m_strKeys.
  using Span = CKeySearch::Span;
  // m_vecNames' free slots; no span starts there, as the keys come from a text shorter than it.
  static constexpr std::uint32_t kFree = 0xFFFFFFFFu;

  // Adds a rule's key and its file name, as CFileInfo gives it, and its rule's text.
  void AddRule(const std::string& strKey, const std::string& strName, std::string_view rule);
  // Fills the name table and its bits from the names added, and lets the list of them go.
  void IndexNames();
  bool HasName(std::string_view name) const;
  std::string_view View(Span span) const { return {m_strKeys.data() + span.nOffset, span.nLength}; }

  std::string m_strKeys;        // the keys in document order; a name not at its key's end after it
  std::vector<Span> m_vecKeys;  // each rule's key
  std::vector<std::uint64_t> m_vecRuleHashes;  // each rule's text's hash
  std::vector<Span> m_vecAdded;  // each rule's file name, while the filter is being made
  std::vector<Span> m_vecNames;  // open addressing, a power of two long, at most half full
  std::size_t m_nNames = 0;
  std::size_t m_nRules = 0;
  std::shared_ptr<const CKeySearch> m_pKeySearch;  // the keys of the document; null: not searched
  // Made by WithKeySearch(): the filter whose names these are; the members above are then empty.
  std::shared_ptr<const CNameFilter> m_pNamesOf;
  // For a union: the filters of the documents, each of which the union passes; it holds nothing
  // else of its own but the first's count of rules.
  std::vector<std::shared_ptr<const CNameFilter>> m_vecParts;
  // One bit per hash value of a name, a few per name: a name whose bit is clear is in no set,
  // found in one look at a table small enough to stay in a cache, and only the rest are looked
  // up in m_vecNames.
  std::vector<std::uint64_t> m_vecBits;
  std::size_t m_nBitMask = 0;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_NAMEFILTER_H_
