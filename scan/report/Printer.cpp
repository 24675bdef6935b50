#include "report/Printer.h"

#include <algorithm>
#include <string_view>

namespace vulfix_scan {

namespace {

RecordForm EcsFormOf(const Options& options, const EcsSource& ecs) {
  RecordForm form = RecordFormOf(options);
  if (options.eFormat == OutputFormat::kJson && options.eJsonForm == JsonForm::kEcs) {
    form.pEcs = &ecs;
  }
  return form;
}

}  // namespace

CPrinter::CPrinter(const Options& options, COutput& output,
                   std::shared_ptr<const CRuleIndex> pColorIndex)
    : m_ecs(EcsScanSource()),
      m_form(EcsFormOf(options, m_ecs)),
      m_bSort(options.bSort),
      m_output(output),
      m_pColorIndex(std::move(pColorIndex)) {}

void CPrinter::SetColorIndex(std::shared_ptr<const CRuleIndex> pColorIndex) {
  // A Write() already under way keeps the index it loaded, since its own shared_ptr holds a
  // reference.
  std::atomic_store(&m_pColorIndex, std::move(pColorIndex));
}

void CPrinter::OnMatch(const std::string& strPath, const std::string& strRule) {
  if (m_form.eFormat == OutputFormat::kCount) {
    m_nMatches.fetch_add(1, std::memory_order_relaxed);  // written by Finish()
    return;
  }
  Write(strPath, &strRule);
}

Mark CPrinter::MarkOf(const std::string& strPath) const {
  Mark mark;
  if (const std::shared_ptr<const CRuleIndex> pIndex = std::atomic_load(&m_pColorIndex)) {
    const std::size_t nRule = pIndex->FirstContained(strPath);
    if (nRule < pIndex->Rules().size()) {
      const std::string& strKey = pIndex->Rules()[nRule].strKey;
      mark = {strPath.find(strKey), strKey.size()};
    }
  }
  return mark;
}

void CPrinter::Write(const std::string& strPath, const std::string* pRule) {
  if (m_form.eFormat == OutputFormat::kCount || m_form.eFormat == OutputFormat::kQuiet) {
    return;
  }
  // The key is looked up before the lock is taken: other threads' records need not wait for it.
  const Mark mark = MarkOf(strPath);
  CMutexLock lock(m_outputMutex);
  if (m_bSort) {
    std::string strRecord;
    AppendRecord(strRecord, m_form, strPath, pRule, mark);
    m_vecSorted.emplace_back(strPath, std::move(strRecord));
    return;
  }
  if (pRule != nullptr && pRule->size() > kLongRule && m_form.eFormat == OutputFormat::kText &&
      m_output.WritesDirectly()) {
    WriteLongRecord(strPath, *pRule, mark);
    return;
  }
  // A record is appended whole or not at all: memory that runs out half-way takes back what was
  // appended, so that what is written at the end holds whole records only.
  std::string& out = m_output.Buffer();
  const std::size_t nBefore = out.size();
  try {
    AppendRecord(out, m_form, strPath, pRule, mark);
  } catch (...) {
    out.resize(nBefore);
    throw;
  }
  m_output.EndRecord();
}

// A long rule is escaped and written a piece at a time, so that its record is never held whole
// beside the rule (a copy of a rule of hundreds of megabytes, and the doubling of the buffer that
// takes it, would be most of what a scan holds). The buffer is emptied and given room for a piece
// at its longest (an escape takes at most four bytes a byte) before the record begins, so that
// nothing is allocated once part of it is written: a record is written whole, unless a write
// fails, which ends the output there.
void CPrinter::WriteLongRecord(const std::string& strPath, const std::string& strRule, Mark mark) {
  if (!m_output.Flush()) {
    return;
  }
  std::string& out = m_output.Buffer();
  out.reserve(4 * (strPath.size() + kRulePiece) + 64);  // with the highlight's escapes and ends
  AppendEscapedMarked(out, strPath, mark.nAt, mark.nLength);
  out += '\t';
  const std::string_view rule(strRule);
  for (std::size_t nAt = 0; nAt < rule.size();) {
    std::size_t nTake = std::min(kRulePiece, rule.size() - nAt);
    // AppendEscaped() escapes a C1 control's two bytes together: a piece never ends between them.
    if (nAt + nTake < rule.size() && static_cast<unsigned char>(rule[nAt + nTake - 1]) == 0xC2 &&
        (static_cast<unsigned char>(rule[nAt + nTake]) & 0xE0) == 0x80) {
      --nTake;
    }
    AppendEscaped(out, rule.substr(nAt, nTake));
    nAt += nTake;
    if (nAt < rule.size() && !m_output.Flush()) {
      return;
    }
  }
  out += m_form.bNull ? '\0' : '\n';
  m_output.EndRecord();
}

std::string CPrinter::FeedText(const std::string& strPath, const std::string* pRule) const {
  std::string strText;
  AppendRecord(strText, m_form, strPath, pRule,
               m_output.Sink().Styled() ? MarkOf(strPath) : Mark{});
  if (!strText.empty()) {
    strText.pop_back();  // its end, which the transport frames
  }
  return strText;
}

void CPrinter::WriteFeedRecord(const FeedRecord& record) {
  CMutexLock lock(m_outputMutex);
  m_output.Sink().Frame(m_output.Buffer(), record);
  m_output.EndRecord();
}

bool CPrinter::Flush() {
  bool bHanded = false;
  {
    CMutexLock lock(m_outputMutex);
    bHanded = m_output.HandOver();
  }
  return m_output.AwaitRoom() && bHanded;  // with no lock held
}

bool CPrinter::AwaitRoom() {
  return m_output.AwaitRoom();
}

bool CPrinter::Finish() {
  CMutexLock lock(m_outputMutex);
  if (m_bSort) {
    std::sort(m_vecSorted.begin(), m_vecSorted.end());
    // A path reached under two roots (given twice, or one inside the other) is one record: the
    // sorted output is the set of matches, as a watch holds it and its sync's digest counts it.
    for (std::size_t n = 0; n < m_vecSorted.size(); ++n) {
      const auto& [strPath, strRecord] = m_vecSorted[n];
      if (n > 0 && m_vecSorted[n - 1].first == strPath) {
        continue;
      }
      m_output.Buffer() += strRecord;
      if (!m_output.EndRecord()) {
        break;
      }
    }
    std::vector<std::pair<std::string, std::string>>().swap(m_vecSorted);
  }
  if (m_form.eFormat == OutputFormat::kCount && !m_output.Failed()) {
    m_output.Buffer() += std::to_string(m_nMatches.load()) + "\n";
  }
  return m_output.HandOver();  // a scan's: written, none queued
}

}  // namespace vulfix_scan
