/*
 * Decides whether a path may match some rule: its file name must be one of the keys' file names,
 * and, where a key search is held, some key must occur in the path. A filter takes one of three
 * shapes: it owns the keys and their name table, or borrows them through m_pNamesOf and adds a key
 * search, or joins several filters as parts. An owning filter is filled by AddRule() for each
 * rule, then closed by one IndexNames(), and only then handed out as const. The queries look for
 * parts or a names' owner first and pass the question on.
 */
#include "rules/NameFilter.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include <ovk/FileInfo.h>

namespace vulfix_scan {

std::shared_ptr<const CNameFilter> CNameFilter::FromDocument(const std::string& strText,
                                                             bool bSearchKeys, bool bKeepRules) {
  class CNames final : public vulfix::IRuleSink {
   public:
    explicit CNames(CNameFilter& filter) : m_filter(filter) {}
    void OnRule(const std::string& strKey, std::string_view rule) override {
      // The name is split off with the same CFileInfo that NamePasses() uses on a path; split
      // differently, the two would not meet in the table.
      m_filter.AddRule(strKey, ovk::CFileInfo(strKey).fileName(), rule);
    }

   private:
    CNameFilter& m_filter;
  };
  auto pFilter = std::make_shared<CNameFilter>();
  // The keys are no longer than the text: room for them all is set aside once, and only the
  // pages they are written to are ever touched; the copy is cut to size when it is complete.
  pFilter->m_strKeys.reserve(strText.size());
  CNames names(*pFilter);
  if (!vulfix::ParseRuleDocument(
          strText, names, bKeepRules ? vulfix::ValueTexts::kRead : vulfix::ValueTexts::kChecked)) {
    // The rules added before the parse failed go with the filter: the caller gets no partial one.
    return nullptr;
  }
  // Keys and names are held as offsets into m_strKeys, so moving the text here leaves them valid.
  pFilter->m_strKeys.shrink_to_fit();
  if (bKeepRules) {
    pFilter->m_vecRuleHashes.shrink_to_fit();
  } else {
    // Swapped with an empty vector to release the memory. KeepsRules() then tells from the
    // differing sizes that the hashes are gone.
    std::vector<std::uint64_t>().swap(pFilter->m_vecRuleHashes);
  }
  pFilter->IndexNames();
  if (bSearchKeys) {
    pFilter->m_pKeySearch =
        std::make_shared<const CKeySearch>(pFilter->m_strKeys, pFilter->m_vecKeys);
  }
  return pFilter;
}

std::shared_ptr<const CNameFilter> CNameFilter::WithKeySearch(
    const std::shared_ptr<const CNameFilter>& pNames, const std::atomic<bool>* pGiveUp,
    const std::function<void()>& beforeTrie) {
  auto pSearch =
      std::make_shared<const CKeySearch>(pNames->m_strKeys, pNames->m_vecKeys, pGiveUp, beforeTrie);
  // A search that gave up finds a key in every text, so a filter made with it would refuse nothing
  // by key.
  if (pSearch->GaveUp()) {
    return nullptr;
  }
  auto pFilter = std::make_shared<CNameFilter>();
  pFilter->m_pNamesOf = pNames->m_pNamesOf != nullptr ? pNames->m_pNamesOf : pNames;
  pFilter->m_nRules = pNames->m_nRules;
  pFilter->m_pKeySearch = std::move(pSearch);
  return pFilter;
}

// Shares the automaton pSame already has instead of building one, which is right only when both
// hold the same keys; nullptr when they differ or either is a union. Equal rule counts are checked
// first, which keeps Key(n) within both lists.
std::shared_ptr<const CNameFilter> CNameFilter::WithKeySearchOf(
    const std::shared_ptr<const CNameFilter>& pNames,
    const std::shared_ptr<const CNameFilter>& pSame) {
  if (pSame == nullptr || !pSame->m_vecParts.empty() || pSame->m_pKeySearch == nullptr ||
      pSame->Rules() != pNames->Rules() || !pNames->m_vecParts.empty()) {
    return nullptr;
  }
  for (std::size_t n = 0; n < pNames->Rules(); ++n) {
    if (pSame->Key(n) != pNames->Key(n)) {
      return nullptr;
    }
  }
  auto pFilter = std::make_shared<CNameFilter>();
  // Points at the names' owner rather than at another borrower, so that a lookup takes one step.
  pFilter->m_pNamesOf = pNames->m_pNamesOf != nullptr ? pNames->m_pNamesOf : pNames;
  pFilter->m_nRules = pNames->m_nRules;
  pFilter->m_pKeySearch = pSame->m_pKeySearch;
  return pFilter;
}

std::shared_ptr<const CNameFilter> CNameFilter::FromIndex(const CRuleIndex& index,
                                                          bool bSearchKeys) {
  auto pFilter = std::make_shared<CNameFilter>();
  std::size_t nBytes = 0;
  for (const CRuleIndex::Member& rule : index.Rules()) {
    nBytes += rule.strKey.size();
  }
  pFilter->m_strKeys.reserve(nBytes);
  for (const CRuleIndex::Member& rule : index.Rules()) {
    // The name the index took with CFileInfo.
    pFilter->AddRule(rule.strKey, rule.strFileName, rule.strRule);
  }
  pFilter->IndexNames();
  if (bSearchKeys) {
    pFilter->m_pKeySearch =
        std::make_shared<const CKeySearch>(pFilter->m_strKeys, pFilter->m_vecKeys);
  }
  return pFilter;
}

std::shared_ptr<const CNameFilter> CNameFilter::Union(
    const std::shared_ptr<const CNameFilter>& pFirst,
    const std::shared_ptr<const CNameFilter>& pSecond) {
  auto pFilter = std::make_shared<CNameFilter>();
  // The count is the first filter's alone, as Size() also answers for the first part alone.
  pFilter->m_nRules = pFirst->m_nRules;
  for (const auto& pSide : {pFirst, pSecond}) {
    if (pSide->m_vecParts.empty()) {
      pFilter->m_vecParts.push_back(pSide);
    } else {
      // A union's parts are taken over one by one, so parts are not themselves unions.
      pFilter->m_vecParts.insert(pFilter->m_vecParts.end(), pSide->m_vecParts.begin(),
                                 pSide->m_vecParts.end());
    }
  }
  return pFilter;
}

void CNameFilter::AddRule(const std::string& strKey, const std::string& strName,
                          std::string_view rule) {
  m_vecRuleHashes.push_back(std::hash<std::string_view>()(rule));
  const auto nKey = static_cast<std::uint32_t>(m_strKeys.size());
  m_strKeys += strKey;
  m_vecKeys.push_back({nKey, static_cast<std::uint32_t>(strKey.size())});
  // The host's file name is the key's last component, so it is viewed where it stands; any
  // other is kept after the key.
  std::uint32_t nName = nKey + static_cast<std::uint32_t>(strKey.size() - strName.size());
  // The length is tested first: for a name longer than the key the subtraction wraps, and
  // compare() would throw for a start past the end. For the key a/b/c.dll at offset 100, the name
  // c.dll is viewed at 100 + 9 - 5 = 104.
  if (strName.size() > strKey.size() ||
      strKey.compare(strKey.size() - strName.size(), strName.size(), strName) != 0) {
    nName = static_cast<std::uint32_t>(m_strKeys.size());
    m_strKeys += strName;
  }
  m_vecAdded.push_back({nName, static_cast<std::uint32_t>(strName.size())});
  ++m_nRules;
}

namespace {

// Where a name's search in the table begins: bits of its hash other than those of its bit.
std::size_t FirstSlot(std::size_t nHash, std::size_t nMask) {
  // The product is what is shifted by 40. nMask must be a power of two less one.
  return ((nHash >> 32) ^ (nHash * 0x9E3779B97F4A7C15ull >> 40)) & nMask;
}

}  // namespace

// Turns the added names into an open-addressed table of distinct names and a bit array in front of
// it. It empties m_vecAdded, so it runs once, after the last AddRule().
void CNameFilter::IndexNames() {
  std::size_t nSlots = 16;
  while (nSlots < 2 * m_vecAdded.size()) {
    nSlots *= 2;
  }
  std::size_t nBits = 1024;
  while (nBits < 16 * m_vecAdded.size() && nBits < (std::size_t{1} << 30)) {
    nBits *= 2;
  }
  // Many rules may share few names: the table is made once for the rules, then once more, smaller,
  // for the names found if they are far fewer.
  for (;;) {
    // A free slot is told by its offset, not its length, as an empty name is an entry too.
    m_vecNames.assign(nSlots, Span{kFree, 0});
    m_nNames = 0;
    const std::size_t nMask = nSlots - 1;
    for (const Span name : m_vecAdded) {
      const std::string_view text = View(name);
      for (std::size_t n = FirstSlot(std::hash<std::string_view>()(text), nMask);;
           n = (n + 1) & nMask) {
        if (m_vecNames[n].nOffset == kFree) {
          m_vecNames[n] = name;
          ++m_nNames;
          break;
        }
        if (View(m_vecNames[n]) == text) {
          break;
        }
      }
    }
    // With 100 rules the table starts at 256 slots and 2048 bits. If they share 5 names, 8 * 5 is
    // not above 256, so it shrinks to 16 slots and 1024 bits and is filled again. Shrinking keeps
    // at least two slots a name, and the second pass always ends here.
    if (nSlots <= 16 || 8 * m_nNames > nSlots) {
      break;
    }
    while (nSlots > 16 && nSlots / 2 >= 2 * m_nNames) {
      nSlots /= 2;
    }
    while (nBits > 1024 && nBits / 2 >= 16 * m_nNames) {
      nBits /= 2;
    }
  }
  std::vector<Span>().swap(m_vecAdded);
  m_nBitMask = nBits - 1;
  m_vecBits.assign(nBits / 64, 0);
  for (const Span name : m_vecNames) {
    if (name.nOffset != kFree) {
      const std::size_t nBit = std::hash<std::string_view>()(View(name)) & m_nBitMask;
      m_vecBits[nBit / 64] |= std::uint64_t{1} << (nBit % 64);
    }
  }
}

// A clear bit proves the name absent without touching the table; a set bit may belong to another
// name, so the table decides. The hash and probe order must stay those of IndexNames().
bool CNameFilter::HasName(std::string_view name) const {
  const std::size_t nHash = std::hash<std::string_view>()(name);
  const std::size_t nBit = nHash & m_nBitMask;
  if (((m_vecBits[nBit / 64] >> (nBit % 64)) & 1) == 0) {
    return false;
  }
  const std::size_t nMask = m_vecNames.size() - 1;
  // Ends at a free slot at the latest, since at least half the slots are free.
  for (std::size_t n = FirstSlot(nHash, nMask);; n = (n + 1) & nMask) {
    const Span slot = m_vecNames[n];
    if (slot.nOffset == kFree) {
      return false;
    }
    if (slot.nLength == name.size() && View(slot) == name) {
      return true;
    }
  }
}

std::size_t CNameFilter::Size() const {
  if (!m_vecParts.empty()) {
    return m_vecParts.front()->Size();
  }
  return m_pNamesOf != nullptr ? m_pNamesOf->Size() : m_nNames;
}

bool CNameFilter::KeepsRules() const {
  const CNameFilter& own = m_pNamesOf != nullptr ? *m_pNamesOf : *this;
  // With no rules both sizes are 0, and this is true.
  return own.m_vecParts.empty() && own.m_vecRuleHashes.size() == own.m_vecKeys.size();
}

std::string_view CNameFilter::Key(std::size_t nRule) const {
  return m_pNamesOf != nullptr ? m_pNamesOf->Key(nRule) : View(m_vecKeys[nRule]);
}

std::uint64_t CNameFilter::RuleHash(std::size_t nRule) const {
  // Indexable only where KeepsRules() is true.
  return m_pNamesOf != nullptr ? m_pNamesOf->RuleHash(nRule) : m_vecRuleHashes[nRule];
}

bool CNameFilter::HasFileName(std::string_view name) const {
  return m_pNamesOf != nullptr ? m_pNamesOf->HasName(name) : HasName(name);
}

bool CNameFilter::Passes(const std::string& strPath) const {
  if (!m_vecParts.empty()) {
    // Each part applies both tests itself: a path with a file name from one part and a key from
    // another only does not pass, though NamePasses() and KeyOccursIn() would both be true for the
    // union.
    return std::any_of(m_vecParts.begin(), m_vecParts.end(),
                       [&](const auto& pPart) { return pPart->Passes(strPath); });
  }
  return NamePasses(strPath) && KeyOccursIn(strPath);
}

bool CNameFilter::NamePasses(const std::string& strPath) const {
  if (!m_vecParts.empty()) {
    return std::any_of(m_vecParts.begin(), m_vecParts.end(),
                       [&](const auto& pPart) { return pPart->NamePasses(strPath); });
  }
  if (m_pNamesOf != nullptr) {
    return m_pNamesOf->NamePasses(strPath);
  }
  return HasName(ovk::CFileInfo(strPath).fileName());
}

bool CNameFilter::SearchesKeys() const {
  if (!m_vecParts.empty()) {
    // One part without a search is enough for KeyOccursIn() to accept every path, hence all of
    // them.
    return std::all_of(m_vecParts.begin(), m_vecParts.end(),
                       [](const auto& pPart) { return pPart->SearchesKeys(); });
  }
  return m_pKeySearch != nullptr;
}

bool CNameFilter::KeyOccursIn(const std::string& strPath) const {
  if (!m_vecParts.empty()) {
    return std::any_of(m_vecParts.begin(), m_vecParts.end(),
                       [&](const auto& pPart) { return pPart->KeyOccursIn(strPath); });
  }
  // Without a search nothing is refused here, and the name test alone decides.
  return m_pKeySearch == nullptr || m_pKeySearch->AnyIn(strPath);
}

std::size_t CNameFilter::KeySearchBytes() const {
  // Counts this filter's own search: 0 for a union, and a shared automaton is counted again by
  // each filter holding it.
  return m_pKeySearch != nullptr ? m_pKeySearch->Bytes() : 0;
}

}  // namespace vulfix_scan
