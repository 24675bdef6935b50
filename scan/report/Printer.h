// The records of a scan or a watch, written to the output in the format the options ask for.
#ifndef MORVILVULFIX_SCAN_REPORT_PRINTER_H_
#define MORVILVULFIX_SCAN_REPORT_PRINTER_H_

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ThreadSafety.h"
#include "cli/Options.h"
#include "report/MatchSink.h"
#include "report/Output.h"
#include "report/RecordWriter.h"
#include "rules/RuleIndex.h"

namespace vulfix_scan {

// Safe to call from several threads at once: each record reaches the output whole, one at a
// time. With --sort the matches are kept and written by Finish(), in byte-wise order of their
// paths; with -c only their count is, by Finish(); with -q nothing is.
class CPrinter final : public IMatchSink {
 public:
  // `pColorIndex`: the document as vulfix-scan read it, to find the winning key to highlight;
  // null for no colour. `output` must outlive the printer.
  CPrinter(const Options& options, COutput& output, std::shared_ptr<const CRuleIndex> pColorIndex);

  CPrinter(const CPrinter&) = delete;
  CPrinter& operator=(const CPrinter&) = delete;

  // Replaces the document the winning keys are looked up in, after a reload; any thread.
  void SetColorIndex(std::shared_ptr<const CRuleIndex> pColorIndex);
  bool Colored() const { return std::atomic_load(&m_pColorIndex) != nullptr; }

  // The record of a match: PATH<TAB>RULE in text (AppendRecord()), kept for the end with --sort.
  void OnMatch(const std::string& strPath, const std::string& strRule) override;
  // Hands what is buffered over, then waits for room with no lock held.
  bool Flush() override;
  bool Failed() const override { return m_output.Failed(); }

  // The text record of `strPath` in the watch's feed, matched with `*pRule` or, with a null
  // `pRule`, withdrawn ("PATH<TAB>\\withdrawn"), without what ends it: the form a scan's is in,
  // its key highlighted where the output's transport takes that (IFeedSink::Styled()).
  std::string FeedText(const std::string& strPath, const std::string* pRule) const;
  // What ends a text record in a stream: a newline, or a NUL with -0.
  char RecordEnd() const { return m_form.bNull ? '\0' : '\n'; }
  // Writes a record of the watch's feed, framed as the output's transport takes it, without
  // waiting for room in the output's queue: the feed's writer may hold a lock.
  void WriteFeedRecord(const FeedRecord& record);
  // Waits for room in the output's queue (COutput::AwaitRoom()), with no lock held.
  bool AwaitRoom();
  // The longest record text the output's transport carries (IFeedSink::LongestRecord()).
  std::size_t LongestRecord() const { return m_output.Sink().LongestRecord(); }

  // The end of a scan: the records kept for --sort, then -c's count; all of it flushed. Once,
  // after every query.
  bool Finish();

 private:
  void Write(const std::string& strPath, const std::string* pRule);
  // Where the winning key stands in `strPath`, to highlight it: nowhere without colour.
  Mark MarkOf(const std::string& strPath) const;
  // A text record whose rule is longer than kLongRule, written out in pieces (see Printer.cpp).
  void WriteLongRecord(const std::string& strPath, const std::string& strRule, Mark mark)
      VULFIX_REQUIRES(m_outputMutex);

  static constexpr std::size_t kLongRule = std::size_t{1} << 20;
  static constexpr std::size_t kRulePiece = std::size_t{1} << 18;

  const EcsSource m_ecs;  // --json=ecs: who writes the records
  const RecordForm m_form;
  const bool m_bSort;
  COutput& m_output;
  std::shared_ptr<const CRuleIndex> m_pColorIndex;  // read and written with std::atomic_*
  std::atomic<unsigned long long> m_nMatches{0};    // with -c: the matches told
  CMutex m_outputMutex;                             // one record at a time reaches the output
  // With --sort: (path, record) of every match, written at the end.
  std::vector<std::pair<std::string, std::string>> m_vecSorted VULFIX_GUARDED_BY(m_outputMutex);
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_PRINTER_H_
