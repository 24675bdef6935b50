/*
 * Writes messages and a self-erasing progress line to standard error without mixing them. An
 * enabled CProgress registers itself in g_pActive, through which Complain() and other writers can
 * erase the line without holding the object. m_bShown records whether a line is on the screen, so
 * clearing twice writes nothing.
 */
#include "Messages.h"

#include <cstdio>

namespace vulfix_scan {

namespace {

CProgress* g_pActive = nullptr;

constexpr auto kInterval = std::chrono::milliseconds(100);
// A run that ends within this time draws no progress line.
constexpr auto kFirstDraw = std::chrono::milliseconds(300);

}  // namespace

void Complain(const std::string& strMessage) {
  CProgress::ClearActive();
  std::fprintf(stderr, "%s: %s\n", kProgram, strMessage.c_str());
  std::fflush(stderr);
}

CProgress::CProgress(bool bEnabled)
    : m_bEnabled(bEnabled), m_start(Clock::now()), m_nextDraw(m_start + kFirstDraw) {
  if (m_bEnabled) {
    g_pActive = this;
  }
}

CProgress::~CProgress() {
  Clear();
  if (g_pActive == this) {
    g_pActive = nullptr;
  }
}

void CProgress::Update(unsigned long long nPaths, unsigned long long nMatches) {
  if (!m_bEnabled) {
    return;
  }
  m_nPaths = nPaths;
  m_nMatches = nMatches;
  if ((nPaths & 0xF) != 0 && m_bShown) {  // look at the clock every 16 paths once drawn
    return;
  }
  const Clock::time_point now = Clock::now();
  if (now < m_nextDraw) {
    return;
  }
  m_nextDraw = now + kInterval;
  const double dSeconds = std::chrono::duration<double>(now - m_start).count();
  // "\r" goes back to the first column and "\033[K" erases to the line's end, so a shorter text
  // leaves no remains.
  std::fprintf(stderr, "\r\033[K%llu paths, %.0f paths/s, %llu matches", nPaths,
               dSeconds > 0 ? static_cast<double>(nPaths) / dSeconds : 0.0, nMatches);
  std::fflush(stderr);
  m_bShown = true;
}

void CProgress::Clear() {
  if (m_bShown) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    // m_nextDraw stays as it was, so the line comes back only once its interval has passed.
    m_bShown = false;
  }
}

void CProgress::ClearActive() {
  if (g_pActive != nullptr) {
    g_pActive->Clear();
  }
}

}  // namespace vulfix_scan
