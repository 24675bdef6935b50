// The plug-in's worker: the rule store, loading and matching, and the inert IIS operations.
#ifndef MORVILVULFIX_SRC_CVULFIXWORKER_H_
#define MORVILVULFIX_SRC_CVULFIXWORKER_H_

#include <list>
#include <set>
#include <string>

#include <morvilVulFix/CSingleton.h>
#include <morvilVulFix/IVulFixInterface.h>
#include <ovk/MutexUtil.h>

class CVulFixWorker : public IVulFixInterface, public CSingleton<CVulFixWorker> {
 public:
  // One rule of the store; neither field is ever empty there.
  struct _stRuleInfo {
    std::string strPath;  // the rule key: a path or part of one
    std::string strRule;  // the rule text, handed back as it was loaded
  };
  using RuleList = std::list<_stRuleInfo>;
  using RuleFileSet = std::set<std::string>;

  CVulFixWorker();
  ~CVulFixWorker() override;

  int scanIISFtp(bool& bEnabled) override;
  int scanIISWebDAV(bool& bEnabled) override;
  int setIISFtp(bool bEnabled) override;
  int setIISWebDAV(bool bEnabled) override;
  int LoadScanRule(const std::string& strRuleDocument) override;
  int IsRuleMatch(const std::string& strPath, std::string& strRuleText) override;
  void FreeScanRule() override;

 private:
  // Empties the store by moving its contents into `listOld` and `setOld`, which must be empty, so
  // that the caller frees them after releasing the lock. The caller holds m_mutexRule.
  void clearRuleCache(RuleList& listOld, RuleFileSet& setOld) noexcept;

  ovk::CMutexUtil m_mutexRule;
  RuleList m_listRuleInfo;    // guarded by m_mutexRule; the rules in document order
  RuleFileSet m_setRuleFile;  // guarded by m_mutexRule; the file names of all rule keys
};

#endif  // MORVILVULFIX_SRC_CVULFIXWORKER_H_
