/*
 * Spaces out change records by two limits, a gap for each path and a sliding one-second window
 * over all. Pass() either lets a change go at once or parks it in m_held with a turn in m_order;
 * TakeDue() later hands out the turns that have come. The caller reports each record written
 * through Wrote(), from which the next gap of that path is counted. NextDue() tells when to call
 * TakeDue() again.
 */
#include "watch/ChangeGate.h"

#include <algorithm>
#include <iterator>

namespace vulfix_scan {

bool CChangeGate::TokenFree(TimePoint now) {
  while (!m_window.empty() && now - m_window.front() >= std::chrono::seconds(1)) {
    m_window.pop_front();
  }
  return m_window.size() < kPerSecond;
}

bool CChangeGate::TakeToken(TimePoint now) {
  if (!TokenFree(now)) {
    return false;
  }
  m_window.push_back(now);
  return true;
}

CChangeGate::TimePoint CChangeGate::NextToken() const {
  // The minimum means no wait, so that the later of two times in NextDue() is then the due time
  // alone.
  return m_window.size() < kPerSecond ? TimePoint::min()
                                      : m_window.front() + std::chrono::seconds(1);
}

bool CChangeGate::Pass(const std::string& strPath, TimePoint now, const FileState& before,
                       const Writer* pWriter, const std::string* pOldPath, bool bReplaced) {
  const auto itHeld = m_held.find(strPath);
  if (itHeld != m_held.end()) {
    // A null writer or old path leaves what an earlier change gave.
    if (pWriter != nullptr) {
      itHeld->second.writer = *pWriter;
    }
    if (pOldPath != nullptr) {
      itHeld->second.strOldPath = *pOldPath;
    }
    itHeld->second.bReplaced = itHeld->second.bReplaced || bReplaced;
    return false;
  }
  const auto itLast = m_lastWritten.find(strPath);
  // With a record written at 0 ms, a change at 100 ms is due at 250 ms and waits; one at 300 ms
  // was due at 250 ms and may go now.
  TimePoint due = itLast != m_lastWritten.end() ? itLast->second + kGap : now;
  // The gap is tested first, so a change that must wait for it uses up no token.
  if (due <= now && TakeToken(now)) {
    return true;
  }
  Held held;
  held.before = before;
  if (pWriter != nullptr) {
    held.writer = *pWriter;
  }
  if (pOldPath != nullptr) {
    held.strOldPath = *pOldPath;
  }
  held.bReplaced = bReplaced;
  // After Drop(), a path that waits again has two turns in m_order: the old one with ticket 1,
  // say, no longer matches the held ticket 2 and is skipped.
  held.nTicket = ++m_nTickets;
  // Due times ascend in the order: a later one never goes before an earlier.
  due = std::max(due, m_order.empty() ? due : m_order.back().due);
  m_order.push_back({due, strPath, held.nTicket});
  m_held.emplace(strPath, std::move(held));
  return false;
}

void CChangeGate::Wrote(const std::string& strPath, TimePoint now) {
  m_lastWritten[strPath] = now;
  if (now >= m_sweepAt) {
    for (auto it = m_lastWritten.begin(); it != m_lastWritten.end();) {
      // An entry as old as the gap delays nothing any more, so erasing it changes no decision.
      it = now - it->second >= kGap ? m_lastWritten.erase(it) : std::next(it);
    }
    m_sweepAt = now + std::max<Duration>(kGap, std::chrono::seconds(1));
  }
}

void CChangeGate::Drop(const std::string& strPath) {
  m_held.erase(strPath);  // its entry in m_order no longer counts
}

void CChangeGate::TakeDue(TimePoint now, std::vector<std::pair<std::string, Held>>& vecDue) {
  while (!m_order.empty() && m_order.front().due <= now) {
    const auto it = m_held.find(m_order.front().strPath);
    if (it == m_held.end() || it->second.nTicket != m_order.front().nTicket) {
      m_order.pop_front();  // dropped meanwhile
      continue;
    }
    if (!TakeToken(now)) {
      return;  // its turn comes with the next token
    }
    vecDue.emplace_back(it->first, std::move(it->second));
    m_held.erase(it);
    m_order.pop_front();
  }
}

CChangeGate::TimePoint CChangeGate::NextDue() const {
  // The front's, dropped or not: a wake for one dropped takes it off.
  if (m_order.empty()) {
    return TimePoint::max();
  }
  return std::max(m_order.front().due, NextToken());
}

}  // namespace vulfix_scan
