#include "report/Messages.h"

#include <cstdio>
#include <mutex>
#include <system_error>

namespace vulfix_scan {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(100);
constexpr auto kFirstDraw = std::chrono::milliseconds(300);

}  // namespace

CMutex CProgress::s_terminal;
CProgress* CProgress::s_pActive = nullptr;

std::string ErrorText(int nError) {
  return std::generic_category().message(nError);
}

void Complain(const char* pszMessage) {
  CMutexLock lock(CProgress::s_terminal);
  if (CProgress::s_pActive != nullptr) {
    CProgress::s_pActive->ClearLocked();
  }
  std::fprintf(stderr, "%s: %s\n", kProgram, pszMessage);
  std::fflush(stderr);
}

void Complain(const std::string& strMessage) {
  Complain(strMessage.c_str());
}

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
  if (s_pActive == this) {
    s_pActive = nullptr;
  }
}

void CProgress::Update(unsigned long long nPaths, unsigned long long nMatches) {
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
  if (now < m_nextDraw || !Enabled()) {
    return;
  }
  m_nextDraw = now + kInterval;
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
  m_bEnabled = false;
  ClearLocked();
}

void CProgress::ClearLocked() {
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
