/*
 * Builds the lines for standard error, as text or JSON, and shares that stream with a progress
 * line redrawn in place. Messages are formatted first, from one reading of the style, and only
 * then take the terminal lock, erase the active progress line and write. Progress updates give way
 * instead: a thread that finds the lock taken skips its draw. A progress object registers itself
 * as the active one while it lives, which is how messages find the line to erase.
 */
#include "report/Messages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include "report/Output.h"

namespace vulfix_scan {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(100);
// Counted from construction, so a run that ends within 300 ms draws no progress line.
constexpr auto kFirstDraw = std::chrono::milliseconds(300);

}  // namespace

CMutex CProgress::s_terminal;
CProgress* CProgress::s_pActive = nullptr;

namespace {

// Bits of one atomic, so a single load gives a matching pair: 3 is JSON behind a journal prefix.
constexpr int kJson = 1;
constexpr int kJournal = 2;
std::atomic<int> s_nStyle{0};

const char* LevelName(LogLevel eLevel) {
  switch (eLevel) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      break;
  }
  return "info";
}

// Appends `psz` to `szOut` (holding `nAt` bytes of `nSize`) as the inside of a JSON string,
// truncated where it would not fit; allocates nothing.
std::size_t AppendJsonText(char* szOut, std::size_t nAt, std::size_t nSize, const char* psz) {
  // The longest step writes six characters and snprintf's terminator, seven bytes in all, so the
  // loop stops while that still fits.
  for (; *psz != '\0' && nAt + 7 < nSize; ++psz) {
    const auto c = static_cast<unsigned char>(*psz);
    if (c == '"' || c == '\\') {
      szOut[nAt++] = '\\';
      szOut[nAt++] = static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      nAt += static_cast<std::size_t>(std::snprintf(szOut + nAt, nSize - nAt, "\\u%04x", c));
    } else if (c == 0xC2 && (static_cast<unsigned char>(psz[1]) & 0xE0) == 0x80) {
      // A C1 control, escaped as AppendJsonString() does.
      ++psz;
      nAt += static_cast<std::size_t>(
          std::snprintf(szOut + nAt, nSize - nAt, "\\u%04x", static_cast<unsigned char>(*psz)));
    } else {
      szOut[nAt++] = static_cast<char>(c);
    }
  }
  szOut[nAt] = '\0';
  return nAt;
}

}  // namespace

void SetLogStyle(bool bJson, bool bJournal) {
  s_nStyle.store((bJson ? kJson : 0) | (bJournal ? kJournal : 0));
}

std::string LinePrefix(LogLevel eLevel) {
  if ((s_nStyle.load() & kJournal) == 0) {
    return "";
  }
  return std::string("<") + static_cast<char>('0' + static_cast<int>(eLevel)) + ">";
}

bool StandardErrorIsJournal() {
  const char* pszStream = std::getenv("JOURNAL_STREAM");
  unsigned long long nDevice = 0;
  unsigned long long nInode = 0;
  struct stat info {};
  // The variable is inherited even by a process whose standard error was redirected, so its
  // presence proves nothing until the device and inode match descriptor 2.
  return pszStream != nullptr && std::sscanf(pszStream, "%llu:%llu", &nDevice, &nInode) == 2 &&
         fstat(STDERR_FILENO, &info) == 0 &&
         static_cast<unsigned long long>(info.st_dev) == nDevice &&
         static_cast<unsigned long long>(info.st_ino) == nInode;
}

void FormatUtcNow(char (&szOut)[32]) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t nSeconds = std::chrono::system_clock::to_time_t(now);
  const long long nMilliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&nSeconds, &parts);
  // The remainders bound each field's width, so the 24 characters and the terminator fit in 32
  // bytes. A clock set before 1970 gives a negative remainder, written as 000.
  std::snprintf(szOut, sizeof szOut, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ",
                (parts.tm_year + 1900) % 10000, (parts.tm_mon + 1) % 100, parts.tm_mday % 100,
                parts.tm_hour % 100, parts.tm_min % 100, parts.tm_sec % 100,
                nMilliseconds < 0 ? 0 : nMilliseconds);
}

std::string UtcTimestamp() {
  char szTime[32];
  FormatUtcNow(szTime);
  return szTime;
}

void Complain(const char* pszMessage) {
  const int nStyle = s_nStyle.load();
  const char* const pszPriority = (nStyle & kJournal) != 0 ? "<3>" : "";
  char szJson[1024] = "";
  if ((nStyle & kJson) != 0) {
    char szTime[32];
    FormatUtcNow(szTime);
    const int nHead = std::snprintf(
        szJson, sizeof szJson,
        "{\"time\":\"%s\",\"level\":\"error\",\"log\":\"error\",\"message\":\"", szTime);
    // The three bytes held back are for the closing quote, the brace and the terminator, so a
    // message cut for length still ends as a closed object.
    const std::size_t nAt =
        AppendJsonText(szJson, static_cast<std::size_t>(nHead), sizeof szJson - 3, pszMessage);
    std::snprintf(szJson + nAt, sizeof szJson - nAt, "\"}");
  }
  CMutexLock lock(CProgress::s_terminal);
  if (CProgress::s_pActive != nullptr) {
    CProgress::s_pActive->ClearLocked();
  }
  if ((nStyle & kJson) != 0) {
    std::fprintf(stderr, "%s%s\n", pszPriority, szJson);
  } else {
    std::fprintf(stderr, "%s%s: %s\n", pszPriority, kProgram, pszMessage);
  }
  std::fflush(stderr);
}

// In text style `pszEvent` and `vecFields` are not written, so whatever a reader of plain text
// needs must be in `strMessage`.
void Log(LogLevel eLevel, const char* pszEvent, const std::string& strMessage,
         const std::vector<LogField>& vecFields) {
  const int nStyle = s_nStyle.load();
  std::string strLine;
  if ((nStyle & kJournal) != 0) {
    strLine += '<';
    strLine += static_cast<char>('0' + static_cast<int>(eLevel));
    strLine += '>';
  }
  if ((nStyle & kJson) != 0) {
    strLine += '{';
    AppendJsonField(strLine, "time", UtcTimestamp());
    strLine += ',';
    AppendJsonField(strLine, "level", LevelName(eLevel));
    strLine += ',';
    AppendJsonField(strLine, "log", pszEvent);
    strLine += ',';
    AppendJsonField(strLine, "message", strMessage);
    for (const LogField& field : vecFields) {
      strLine += ',';
      if (field.bNumber) {
        AppendJsonString(strLine, field.strName);
        // Goes in unquoted and unchecked: the caller must supply a valid JSON number.
        strLine += ':' + field.strValue;
      } else {
        AppendJsonField(strLine, field.strName, field.strValue);
      }
    }
    strLine += '}';
  } else {
    strLine += std::string(kProgram) + ": " + strMessage;
  }
  strLine += '\n';
  CMutexLock lock(CProgress::s_terminal);
  if (CProgress::s_pActive != nullptr) {
    // The terminal lock is already held here, hence this form and not ClearActive(), which takes
    // it.
    CProgress::s_pActive->ClearLocked();
  }
  std::fputs(strLine.c_str(), stderr);
  std::fflush(stderr);
}

void Complain(const std::string& strMessage) {
  Log(LogLevel::kError, "error", strMessage);
}

// The initialisers run in the order the members are declared: m_now must stay ahead of m_start,
// and m_start ahead of m_nextDraw.
CProgress::CProgress(bool bEnabled, NowFunction now)
    : m_now(now), m_bEnabled(bEnabled), m_start(m_now()), m_nextDraw(m_start + kFirstDraw) {
  if (m_bEnabled) {
    CMutexLock lock(s_terminal);
    s_pActive = this;
  }
}

CProgress::~CProgress() {
  CMutexLock lock(s_terminal);
  ClearLocked();
  // A progress line enabled later may have taken the slot, and must stay registered.
  if (s_pActive == this) {
    s_pActive = nullptr;
  }
}

void CProgress::Update(unsigned long long nPaths, unsigned long long nMatches) {
  // With the line shown, a call with 32 paths goes on and one with 33 returns. After a message has
  // erased it, any count may redraw it, once m_nextDraw is reached.
  if (!Enabled() || ((nPaths & 0xF) != 0 && m_bShown.load(std::memory_order_relaxed))) {
    return;  // once drawn, look at the clock every 16 paths
  }
  if (!s_terminal.TryLock()) {
    return;  // another thread draws, or a message is being written
  }
  DrawLocked(nPaths, nMatches);
  s_terminal.Unlock();
}

void CProgress::DrawLocked(unsigned long long nPaths, unsigned long long nMatches) {
  const Clock::time_point now = m_now();
  // Enabled() is asked again under the lock, since Disable() may have run after Update() looked.
  if (now < m_nextDraw || !Enabled()) {
    return;
  }
  m_nextDraw = now + kInterval;
  // The rate is the average since construction: 4800 paths after 2 seconds show as 2400 paths/s.
  const double dSeconds = std::chrono::duration<double>(now - m_start).count();
  std::fprintf(stderr, "\r\033[K%llu paths, %.0f paths/s, %llu matches", nPaths,
               dSeconds > 0 ? static_cast<double>(nPaths) / dSeconds : 0.0, nMatches);
  std::fflush(stderr);
  m_bShown = true;
}

void CProgress::Clear() {
  CMutexLock lock(s_terminal);
  ClearLocked();
}

void CProgress::Disable() {
  CMutexLock lock(s_terminal);
  // Changed with the lock held, so no draw can slip in after the erase below.
  m_bEnabled = false;
  ClearLocked();
}

void CProgress::ClearLocked() {
  // Without this test the escape sequence would also reach a standard error on which no line was
  // ever drawn, such as a file.
  if (m_bShown) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_bShown = false;
  }
}

void CProgress::ClearActive() {
  CMutexLock lock(s_terminal);
  if (s_pActive != nullptr) {
    s_pActive->ClearLocked();
  }
}

}  // namespace vulfix_scan
