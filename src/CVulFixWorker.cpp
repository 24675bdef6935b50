#include "CVulFixWorker.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include <ovk/FileInfo.h>
#include <ovk/StringUtil.h>

#include "RuleDocument.h"

namespace {

// Collects the rules of a document into a fresh list, in document order, away from the worker's
// store and its lock. Each node is allocated right before its two texts, with nothing else
// between them, so that a walk of the list reads each node and its key from neighbouring memory.
class CListBuilder final : public vulfix::IRuleSink {
 public:
  explicit CListBuilder(CVulFixWorker::RuleList& listRules) : m_listRules(listRules) {}

  void OnRule(const std::string& strKey, std::string_view strRule) override {
    CVulFixWorker::_stRuleInfo& rule = m_listRules.emplace_back();
    rule.strPath = strKey;
    rule.strRule = strRule;
  }

 private:
  CVulFixWorker::RuleList& m_listRules;
};

// Collects the file names of a document's rules, in document order, as the host's CFileInfo
// gives them.
class CNameCollector final : public vulfix::IRuleSink {
 public:
  explicit CNameCollector(std::vector<std::string>& vecNames) : m_vecNames(vecNames) {}

  void OnRule(const std::string& strKey, std::string_view /*strRule*/) override {
    m_vecNames.push_back(ovk::CFileInfo(strKey).fileName());
  }

 private:
  std::vector<std::string>& m_vecNames;
};

// Fills a file-name set from the names of a document's rules. The names are sorted first and then
// moved into the set in order, each at its end: an insert at the hint costs no search, so that
// the set is filled in time linear in the rules after the sort, where inserting in document order
// would cost a search of the whole tree, a cache miss a level, for every name. The sort orders
// indices by the names' first sixteen bytes taken as two numbers, so that most comparisons neither
// call memcmp nor read the names' bytes, which lie all over the heap, even where many names begin
// alike ("module000123.so"); a tie is settled by the names themselves. The set's nodes are
// allocated in the set's order, one after another, which keeps a lookup's path through the tree
// close too.
void FillFileSet(std::vector<std::string>& vecNames, CVulFixWorker::RuleFileSet& setFiles) {
  struct SortEntry {
    std::uint64_t nHead;  // bytes 0 to 7, big-endian, zeros past the end
    std::uint64_t nNext;  // bytes 8 to 15, the same way
    std::size_t nName;
  };
  const auto bytesAt = [](const std::string& strName, std::size_t nFrom) {
    std::uint64_t nBytes = 0;
    for (std::size_t i = nFrom; i < nFrom + sizeof nBytes; ++i) {
      nBytes = (nBytes << 8) | (i < strName.size() ? static_cast<unsigned char>(strName[i]) : 0u);
    }
    return nBytes;
  };
  std::vector<SortEntry> vecOrder;
  vecOrder.reserve(vecNames.size());
  for (std::size_t n = 0; n < vecNames.size(); ++n) {
    vecOrder.push_back({bytesAt(vecNames[n], 0), bytesAt(vecNames[n], 8), n});
  }
  std::sort(vecOrder.begin(), vecOrder.end(), [&vecNames](const SortEntry& a, const SortEntry& b) {
    if (a.nHead != b.nHead) {
      return a.nHead < b.nHead;
    }
    if (a.nNext != b.nNext) {
      return a.nNext < b.nNext;
    }
    return vecNames[a.nName] < vecNames[b.nName];
  });
  for (const SortEntry& entry : vecOrder) {
    std::string& strName = vecNames[entry.nName];
    if (setFiles.empty() || *std::prev(setFiles.end()) != strName) {
      setFiles.emplace_hint(setFiles.end(), std::move(strName));
    }
  }
}

// Has the allocator gather the blocks that earlier stores freed into large free runs before a
// new store is built, so that the store's nodes and texts are cut from them one after another
// as they are allocated. Without it, glibc hands back freed small blocks last-in first-out in
// runs per size, and after a few reloads a list node rarely lies beside its key, which makes a
// walk of the list several times slower. A request for a large block is what makes glibc
// consolidate; other allocators take it as one short-lived allocation.
void GatherFreeBlocks() {
  ::operator delete(::operator new(4096));
}

}  // namespace

CVulFixWorker::CVulFixWorker() : CSingleton<CVulFixWorker>(this) {}

CVulFixWorker::~CVulFixWorker() = default;

int CVulFixWorker::scanIISFtp(bool& /*bEnabled*/) {
  return 0;
}
int CVulFixWorker::scanIISWebDAV(bool& /*bEnabled*/) {
  return 0;
}
int CVulFixWorker::setIISFtp(bool /*bEnabled*/) {
  return 0;
}
int CVulFixWorker::setIISWebDAV(bool /*bEnabled*/) {
  return 0;
}

int CVulFixWorker::LoadScanRule(const std::string& strRuleDocument) {
  // Parse and build outside the lock; a rejected document or a failed allocation leaves the
  // store in force untouched.
  RuleList listRules;
  RuleFileSet setFiles;
  GatherFreeBlocks();
  // The document is read twice: for the file names first, which fill the set, and then for the
  // list. The names and their order are let go before the list is built, so that a load never
  // holds more than the store it builds, and the list's nodes and texts still lie together.
  {
    std::vector<std::string> vecNames;
    CNameCollector names(vecNames);
    if (!vulfix::ParseRuleDocument(strRuleDocument, names, vulfix::ValueTexts::kChecked)) {
      return 0;
    }
    FillFileSet(vecNames, setFiles);
  }
  CListBuilder builder(listRules);
  vulfix::ParseRuleDocument(strRuleDocument, builder);  // accepted above: the same rules again
  {
    ovk::CMutexLockUtil lock(&m_mutexRule);
    m_listRuleInfo.swap(listRules);
    m_setRuleFile.swap(setFiles);
  }
  return 1;  // the old rules, now in listRules and setFiles, are freed here, unlocked
}

int CVulFixWorker::IsRuleMatch(const std::string& strPath, std::string& strRuleText) {
  const std::string strFile = ovk::CFileInfo(strPath).fileName();
  ovk::CMutexLockUtil lock(&m_mutexRule);
  if (m_setRuleFile.find(strFile) == m_setRuleFile.end()) {
    return 0;
  }
  for (const _stRuleInfo& rule : m_listRuleInfo) {
    if (ovk::CStringUtil::stringContains(strPath, rule.strPath)) {
      strRuleText = rule.strRule;
      return 1;
    }
  }
  return 0;
}

void CVulFixWorker::FreeScanRule() {
  RuleList listOld;
  RuleFileSet setOld;
  {
    ovk::CMutexLockUtil lock(&m_mutexRule);
    clearRuleCache(listOld, setOld);
  }
}

void CVulFixWorker::clearRuleCache(RuleList& listOld, RuleFileSet& setOld) noexcept {
  m_setRuleFile.swap(setOld);
  m_listRuleInfo.swap(listOld);
}
