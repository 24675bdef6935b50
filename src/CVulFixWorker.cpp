#include "CVulFixWorker.h"

#include <utility>

#include <ovk/FileInfo.h>
#include <ovk/StringUtil.h>

#include "RuleDocument.h"

namespace {

// Collects the rules of a document into a fresh list and file-name set, away from the worker's
// store and its lock.
class CStoreBuilder final : public vulfix::IRuleSink {
 public:
  using RuleList = CVulFixWorker::RuleList;
  using RuleFileSet = CVulFixWorker::RuleFileSet;

  CStoreBuilder(RuleList& listRules, RuleFileSet& setFiles)
      : m_listRules(listRules), m_setFiles(setFiles) {}

  void OnRule(const std::string& strKey, std::string_view strRule) override {
    m_setFiles.insert(ovk::CFileInfo(strKey).fileName());
    // The node, then its two texts, with no other allocation between them: a walk of the list
    // then reads each node and its key from neighbouring memory.
    CVulFixWorker::_stRuleInfo& rule = m_listRules.emplace_back();
    rule.strPath = strKey;
    rule.strRule = strRule;
  }

 private:
  RuleList& m_listRules;
  RuleFileSet& m_setFiles;
};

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
  CStoreBuilder builder(listRules, setFiles);
  if (!vulfix::ParseRuleDocument(strRuleDocument, builder)) {
    return 0;
  }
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
