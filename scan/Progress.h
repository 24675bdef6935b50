// A progress line on standard error for long scans, shown only on a terminal.
#ifndef MORVILVULFIX_SCAN_PROGRESS_H_
#define MORVILVULFIX_SCAN_PROGRESS_H_

#include <chrono>
#include <cstdio>

namespace vulfix_scan {

// Redraws "N paths, R paths/s, M matches" in place at most ten times a second.
class CProgress {
 public:
  explicit CProgress(bool bEnabled)
      : m_bEnabled(bEnabled), m_start(Clock::now()), m_nextDraw(m_start + kFirstDraw) {}

  void Update(unsigned long long nPaths, unsigned long long nMatches) {
    if (!m_bEnabled || (nPaths & 0xF) != 0) {  // look at the clock every 16 paths
      return;
    }
    const Clock::time_point now = Clock::now();
    if (now < m_nextDraw) {
      return;
    }
    m_nextDraw = now + kInterval;
    const double dSeconds = std::chrono::duration<double>(now - m_start).count();
    std::fprintf(stderr, "\r\033[K%llu paths, %.0f paths/s, %llu matches", nPaths,
                 static_cast<double>(nPaths) / dSeconds, nMatches);
    std::fflush(stderr);
    m_bShown = true;
  }

  // Erases the line, so that a message or the end of the run starts on a clean line.
  void Clear() {
    if (m_bShown) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
      m_bShown = false;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(100);
  static constexpr Clock::duration kFirstDraw = std::chrono::milliseconds(300);

  bool m_bEnabled;
  bool m_bShown = false;
  Clock::time_point m_start;
  Clock::time_point m_nextDraw;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_PROGRESS_H_
