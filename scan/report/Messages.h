// What vulfix-scan says on standard error, and the progress line it may draw there.
#ifndef MORVILVULFIX_SCAN_REPORT_MESSAGES_H_
#define MORVILVULFIX_SCAN_REPORT_MESSAGES_H_

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "ErrorText.h"
#include "ThreadSafety.h"

namespace vulfix_scan {

inline constexpr char kProgram[] = "vulfix-scan";

// How bad a line on standard error is: the sd-daemon priorities the journal reads.
enum class LogLevel { kError = 3, kWarning = 4, kInfo = 6 };

// A field of a JSON log line besides its time, level, log and message: a string, or with
// bNumber a number written as it stands.
struct LogField {
  std::string strName;
  std::string strValue;
  bool bNumber = false;
};

// How the lines on standard error are written from now on: each one a JSON object ({"time",
// "level", "log" (what it tells: never "event", which only the records have), "message", and
// its fields}) with `bJson`, else "vulfix-scan: MESSAGE"; with
// `bJournal`, after the journal's priority prefix ("<3>", "<4>", "<6>"). Set before any thread
// starts.
void SetLogStyle(bool bJson, bool bJournal);
// What a line of `eLevel` written to standard error by other means than Log() starts with: the
// journal's priority prefix ("<3>") in the journal style, else nothing.
std::string LinePrefix(LogLevel eLevel);
// Whether standard error is the journal's stream: $JOURNAL_STREAM names its device and inode.
bool StandardErrorIsJournal();

// Writes one line on standard error in the style set, after clearing the progress line. Safe to
// call from any thread. `pszEvent` names what it tells ("load", "reject", "error", ...).
void Log(LogLevel eLevel, const char* pszEvent, const std::string& strMessage,
         const std::vector<LogField>& vecFields = {});
// Log(kError, "error", MESSAGE): "vulfix-scan: MESSAGE" in text.
void Complain(const std::string& strMessage);
// The same, allocating nothing: for what is said when memory has run out.
void Complain(const char* pszMessage);

// The time now in RFC 3339, UTC, to the millisecond ("2026-12-25T01:02:03.456Z"), in `szOut`.
void FormatUtcNow(char (&szOut)[32]);
std::string UtcTimestamp();

// "N paths, R paths/s, M matches", redrawn in place at most ten times a second. Drawn only when
// enabled (standard error is a terminal and --no-progress is not given); one progress line is
// active at a time, and messages and records written to the terminal clear it first. Update()
// may be called from several threads: one of them draws, the others pass.
class CProgress {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunction = Clock::time_point (*)();

  // `now`: the clock the line is drawn by (a test's own, for one).
  explicit CProgress(bool bEnabled, NowFunction now = &Clock::now);
  ~CProgress();

  CProgress(const CProgress&) = delete;
  CProgress& operator=(const CProgress&) = delete;

  bool Enabled() const { return m_bEnabled.load(std::memory_order_relaxed); }
  void Update(unsigned long long nPaths, unsigned long long nMatches);
  // Erases the line; the next Update() draws it again.
  void Clear();
  // Erases the line for good: Update() draws nothing from now on.
  void Disable();

  // Clears the active progress line, if any.
  static void ClearActive();

 private:
  friend void Complain(const char* pszMessage);
  friend void Log(LogLevel eLevel, const char* pszEvent, const std::string& strMessage,
                  const std::vector<LogField>& vecFields);
  void ClearLocked() VULFIX_REQUIRES(s_terminal);
  void DrawLocked(unsigned long long nPaths, unsigned long long nMatches)
      VULFIX_REQUIRES(s_terminal);

  // Guards standard error and the progress line: messages and progress may come from several
  // threads.
  static CMutex s_terminal;
  static CProgress* s_pActive VULFIX_GUARDED_BY(s_terminal);  // the line drawn, if any

  const NowFunction m_now;
  std::atomic<bool> m_bEnabled;
  std::atomic<bool> m_bShown{false};  // written with s_terminal held
  const Clock::time_point m_start;
  Clock::time_point m_nextDraw VULFIX_GUARDED_BY(s_terminal);
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_MESSAGES_H_
