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
// (CScanner::ExpectKeySearch()), so that the plug-in is asked only what the search passes. The
// search puts the keys in order beside the load, and makes its trie only once the load is over
// and the text let go (Loaded()): the trie's build holds about 60 bytes a key at its height,
// which on top of the text and of the load's own height would make the run's peak. Given up when
// the scan ends first (Stop()); joined when it goes.
class CFilterBuild {
 public:
  // `strText` must not change before Names() has returned. `bKeepRules`: the filter keeps what a
  // reload tells its changes by (CNameFilter::KeepsRules()).
  CFilterBuild(const std::string& strText, bool bColor, bool bKeepRules = false);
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

  // The plug-in has loaded the document and its text is let go: the key search may be made.
  void Loaded();

  // A scan that ends first does not wait for the search it no longer needs.
  void Stop();

 private:
  void Build();

  const std::string& m_strText;
  const bool m_bColor;
  const bool m_bKeepRules;
  std::atomic<bool> m_bGiveUp{false};
  CMutex m_mutex;
  std::condition_variable m_changed;  // with m_mutex: the names are made, or the load is over
  bool m_bNamesDone VULFIX_GUARDED_BY(m_mutex) = false;
  bool m_bLoaded VULFIX_GUARDED_BY(m_mutex) = false;
  bool m_bSearchDone VULFIX_GUARDED_BY(m_mutex) = false;
  std::shared_ptr<const CNameFilter> m_pNames VULFIX_GUARDED_BY(m_mutex);
  std::shared_ptr<const CNameFilter> m_pWith VULFIX_GUARDED_BY(m_mutex);
  std::shared_ptr<CRuleIndex> m_pIndex VULFIX_GUARDED_BY(m_mutex);
  CScanner* m_pScanner VULFIX_GUARDED_BY(m_mutex) = nullptr;
  std::thread m_thread;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_FILTERBUILD_H_
