// The host's filter for a document, made beside the plug-in's load of it.
#ifndef MORVILVULFIX_SCAN_FILTERBUILD_H_
#define MORVILVULFIX_SCAN_FILTERBUILD_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "Scanner.h"
#include "ThreadSafety.h"
#include "rules/NameFilter.h"
#include "rules/RuleIndex.h"

namespace vulfix_scan {

// The host's filter for the document the plug-in is loading, made on a thread of its own beside
// the load: first the file names (with colour, from the index of the keys' places, which the
// printer takes too), which the scan waits for before it asks anything; then the key search,
// while the walk already runs on the names alone: a path whose name passes meanwhile is put aside
// (CScanner::ExpectKeySearch()), so that the plug-in is asked only what the search passes. Given
// up when the scan ends first (Stop()); joined when it goes.
class CFilterBuild {
 public:
  // `strText` must not change before Names() has returned.
  CFilterBuild(const std::string& strText, bool bColor);
  ~CFilterBuild() { Stop(); }
  CFilterBuild(const CFilterBuild&) = delete;
  CFilterBuild& operator=(const CFilterBuild&) = delete;

  // Waits for the names: the filter without its search, null when it could not be made (the
  // text rejected, or a failure noted as fatal); with colour, the index.
  std::shared_ptr<const CNameFilter> Names(std::shared_ptr<CRuleIndex>& pIndex);

  // After Names(): gives `scanner` the filter, with its search if that is made by now, else the
  // names alone with the search on its way, which replaces them when it comes. Stop() must be
  // called before the scanner goes.
  void Attach(CScanner& scanner);

  // A scan that ends first does not wait for the search it no longer needs.
  void Stop();

 private:
  void Build();

  const std::string& m_strText;
  const bool m_bColor;
  std::atomic<bool> m_bGiveUp{false};
  CMutex m_mutex;
  std::condition_variable m_changed;  // with m_mutex: the names are made
  bool m_bNamesDone VULFIX_GUARDED_BY(m_mutex) = false;
  bool m_bSearchDone VULFIX_GUARDED_BY(m_mutex) = false;
  std::shared_ptr<const CNameFilter> m_pNames VULFIX_GUARDED_BY(m_mutex);
  std::shared_ptr<const CNameFilter> m_pWith VULFIX_GUARDED_BY(m_mutex);
  std::shared_ptr<CRuleIndex> m_pIndex VULFIX_GUARDED_BY(m_mutex);
  CScanner* m_pScanner VULFIX_GUARDED_BY(m_mutex) = nullptr;
  std::thread m_thread;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_FILTERBUILD_H_
