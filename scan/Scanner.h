// The scan itself: paths walked, given or read, queried through the plug-in, records written.
#ifndef MORVILVULFIX_SCAN_SCANNER_H_
#define MORVILVULFIX_SCAN_SCANNER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <morvilVulFix/IVulFixInterface.h>

#include "Glob.h"
#include "Messages.h"
#include "Options.h"
#include "Output.h"
#include "RuleCheck.h"
#include "Walker.h"

namespace vulfix_scan {

// Safe to query from the walk's threads at once: the plug-in serialises its matches, and each
// record is written whole under the output's mutex.
class CScanner final : public IWalkVisitor {
 public:
  // `pColorIndex`: the document as vulfix-scan read it, to find the winning key to highlight;
  // null for no colour.
  CScanner(const Options& options, IVulFixInterface& worker, COutput& output,
           std::shared_ptr<const CRuleIndex> pColorIndex);

  // Replaces the document the winning keys are looked up in, after a reload; any thread.
  void SetColorIndex(std::shared_ptr<const CRuleIndex> pColorIndex);
  bool Colored() const { return std::atomic_load(&m_pColorIndex) != nullptr; }

  // Walks a directory given as a PATH (as the option says: absolute with -a), instead of
  // Walk(strRoot, WalkSettings(), scanner); returns false to stop.
  using RootWalk = std::function<bool(const std::string& strRoot)>;

  // Queries every PATH of the options ("-": paths from standard input), or standard input when
  // there is none; the directories among them are walked by `walkRoot` when it is set. Stops
  // early after a match with -q, or once a write has failed. With --sort, writes the records at
  // the end, in byte-wise order of their paths.
  void Run(const RootWalk& walkRoot = {});

  // What the walks of the options' directories select, and how.
  const WalkOptions& WalkSettings() const { return m_walk; }

  // Queries one path text. Returns false once scanning should stop.
  bool Query(const std::string& strPath);

  bool OnEntry(const std::string& strPath, unsigned char) override { return Query(strPath); }
  void OnError(const std::string& strPath, const std::string& strReason) override;

  unsigned long long Queried() const { return m_nQueried.load(); }
  unsigned long long Matched() const { return m_nMatched.load(); }
  bool HadError() const { return m_bError.load(); }

  // Whether querying should stop: a write failed, or -q found its match.
  bool Stopping() const;

 private:
  bool QueryStandardInput();
  bool QueryOperand(const std::string& strPath, const RootWalk& walkRoot);
  void Write(const std::string& strPath, const std::string& strRule);

  const Options& m_options;
  IVulFixInterface& m_worker;
  COutput& m_output;
  std::shared_ptr<const CRuleIndex> m_pColorIndex;  // read and written with std::atomic_*
  CExcludes m_excludes;
  WalkOptions m_walk;
  CProgress m_progress;
  std::atomic<unsigned long long> m_nQueried{0};
  std::atomic<unsigned long long> m_nMatched{0};
  std::atomic<bool> m_bError{false};
  bool m_bStdinDone = false;
  std::mutex m_outputMutex;
  // With --sort: (path, record) of every match, written at the end; guarded by m_outputMutex.
  std::vector<std::pair<std::string, std::string>> m_vecSorted;
};

// The path made absolute against the working folder and lexically normalised, without a
// trailing '/' (but "/" itself).
std::string AbsolutePath(const std::string& strPath);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_SCANNER_H_
