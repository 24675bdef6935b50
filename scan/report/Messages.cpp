#include "report/Messages.h"

#include <cstdio>
#include <mutex>
#include <system_error>

namespace vulfix_scan {

namespace {

// Guards standard error and the progress line: messages and progress may come from several
// threads.
std::mutex g_mutex;
CProgress* g_pActive = nullptr;  // guarded by g_mutex

constexpr auto kInterval = std::chrono::milliseconds(100);
constexpr auto kFirstDraw = std::chrono::milliseconds(300);

}  // namespace

std::string ErrorText(int nError) {
  return std::generic_category().message(nError);
}

void Complain(const std::string& strMessage) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_pActive != nullptr) {
    g_pActive->ClearLocked();
  }
  std::fprintf(stderr, "%s: %s\n", kProgram, strMessage.c_str());
  std::fflush(stderr);
}

CProgress::CProgress(bool bEnabled)
    : m_bEnabled(bEnabled), m_start(Clock::now()), m_nextDraw(m_start + kFirstDraw) {
  if (m_bEnabled) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pActive = this;
  }
}

CProgress::~CProgress() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ClearLocked();
  if (g_pActive == this) {
    g_pActive = nullptr;
  }
}

void CProgress::Update(unsigned long long nPaths, unsigned long long nMatches) {
  if (!Enabled() || ((nPaths & 0xF) != 0 && m_bShown.load(std::memory_order_relaxed))) {
    return;  // once drawn, look at the clock every 16 paths
  }
  std::unique_lock<std::mutex> lock(g_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;  // another thread draws, or a message is being written
  }
  const Clock::time_point now = Clock::now();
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
  std::lock_guard<std::mutex> lock(g_mutex);
  ClearLocked();
}

void CProgress::Disable() {
  std::lock_guard<std::mutex> lock(g_mutex);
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
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_pActive != nullptr) {
    g_pActive->ClearLocked();
  }
}

}  // namespace vulfix_scan
