#include "watch/Settler.h"

#include <algorithm>
#include <iterator>

namespace vulfix_scan {

bool CSettler::Written(const std::string& strPath, TimePoint now, bool bRenamedIn) {
  const auto it = m_bursts.find(strPath);
  if (!bRenamedIn && it != m_bursts.end() && now < it->second) {
    return false;
  }
  m_bursts[strPath] = now + m_settle;
  return true;
}

void CSettler::OpenBurst(const std::string& strPath, TimePoint now, Duration length) {
  TimePoint& end = m_bursts[strPath];
  // A burst that already runs longer is not cut short.
  end = std::max(end, now + length);
}

void CSettler::Changed(const std::string& strPath, std::size_t nRoot, TimePoint now) {
  const TimePoint due = now + m_settle;
  // The path's earlier entry in m_order stays behind: with 2 s to settle, events at 10 and 11 s
  // leave entries for 12 and 13 s, and only the one for 13 s matches m_waiting.
  m_waiting[strPath] = {due, nRoot};
  m_order.emplace_back(due, strPath);
}

bool CSettler::TakeWaiting(const std::string& strPath) {
  return m_waiting.erase(strPath) > 0;  // its entry in m_order no longer counts
}

void CSettler::TakeDue(TimePoint now, std::vector<std::pair<std::string, std::size_t>>& vecDue) {
  while (!m_order.empty() && m_order.front().first <= now) {
    const auto it = m_waiting.find(m_order.front().second);
    if (it != m_waiting.end() && it->second.due == m_order.front().first) {
      vecDue.emplace_back(std::move(m_order.front().second), it->second.nRoot);
      m_waiting.erase(it);
    }
    m_order.pop_front();
  }
  // Bursts that are over, once in a while: the map stays as large as the paths written lately.
  if (now >= m_sweepAt) {
    for (auto it = m_bursts.begin(); it != m_bursts.end();) {
      it = now >= it->second ? m_bursts.erase(it) : std::next(it);
    }
    m_sweepAt = now + std::max(m_settle, Duration(std::chrono::seconds(1)));
  }
}

// The front may be an outdated entry, so a caller can wake at this time and get nothing from
// TakeDue().
CSettler::TimePoint CSettler::NextDue() const {
  return m_order.empty() ? TimePoint::max() : m_order.front().first;
}

void CSettler::Clear() {
  m_waiting.clear();
  m_order.clear();
  m_bursts.clear();
}

void CAppeared::Add(const std::string& strPath, std::size_t nRoot, bool bFile) {
  CMutexLock lock(m_mutex);
  m_vecFound.push_back({strPath, nRoot, bFile});
}

void CAppeared::SettleInto(CSettler& settler, CSettler::TimePoint now, CSettler::Duration grace) {
  std::vector<Found> vecFound;
  {
    CMutexLock lock(m_mutex);
    vecFound.swap(m_vecFound);
  }
  for (const Found& found : vecFound) {
    settler.Changed(found.strPath, found.nRoot, now);
    if (found.bFile) {
      settler.OpenBurst(found.strPath, now, grace);
    }
  }
}

}  // namespace vulfix_scan
