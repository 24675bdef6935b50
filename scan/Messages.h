// What vulfix-scan says on standard error, and the progress line it may draw there.
#ifndef MORVILVULFIX_SCAN_MESSAGES_H_
#define MORVILVULFIX_SCAN_MESSAGES_H_

#include <chrono>
#include <string>

namespace vulfix_scan {

inline constexpr char kProgram[] = "vulfix-scan";

// Writes "vulfix-scan: MESSAGE" on its own line, after clearing the progress line.
void Complain(const std::string& strMessage);

// "N paths, R paths/s, M matches", redrawn in place at most ten times a second. Drawn only when
// enabled (standard error is a terminal and --no-progress is not given); one progress line is
// active at a time, and messages and records written to the terminal clear it first.
class CProgress {
 public:
  explicit CProgress(bool bEnabled);
  ~CProgress();

  CProgress(const CProgress&) = delete;
  CProgress& operator=(const CProgress&) = delete;

  void Update(unsigned long long nPaths, unsigned long long nMatches);
  // Erases the line; the next Update() draws it again.
  void Clear();

  // Clears the active progress line, if any.
  static void ClearActive();

 private:
  using Clock = std::chrono::steady_clock;

  bool m_bEnabled;
  bool m_bShown = false;
  Clock::time_point m_start;
  Clock::time_point m_nextDraw;
  unsigned long long m_nPaths = 0;
  unsigned long long m_nMatches = 0;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_MESSAGES_H_
