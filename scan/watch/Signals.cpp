#include "watch/Signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace vulfix_scan {

namespace {

std::atomic<int> s_nStopSignal{0};

}  // namespace

int StopSignal() {
  return s_nStopSignal.load();
}

CSignals::~CSignals() {
  if (m_nFd >= 0) {
    close(m_nFd);
  }
}

Status CSignals::Open() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  m_nFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  return m_nFd >= 0 ? Status() : Status::FromErrno(errno);
}

bool CSignals::StopAsked() {
  if (m_bStop.load(std::memory_order_relaxed)) {
    return true;
  }
  signalfd_siginfo info{};
  while (read(m_nFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    (info.ssi_signo == SIGHUP    ? m_bHangUp
     : info.ssi_signo == SIGUSR1 ? m_bState
     : info.ssi_signo == SIGUSR2 ? m_bSnapshot
                                 : m_bStop) = true;
    if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
      int nNone = 0;
      s_nStopSignal.compare_exchange_strong(nNone, static_cast<int>(info.ssi_signo));
    }
  }
  return m_bStop.load(std::memory_order_relaxed);
}

bool CSignals::Read(const std::function<void(int nSignal)>& each) {
  signalfd_siginfo info{};
  while (read(m_nFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGHUP && info.ssi_signo != SIGUSR1 && info.ssi_signo != SIGUSR2) {
      int nNone = 0;
      s_nStopSignal.compare_exchange_strong(nNone, static_cast<int>(info.ssi_signo));
      m_bStop = true;
      return false;
    }
    each(static_cast<int>(info.ssi_signo));
  }
  return true;
}

}  // namespace vulfix_scan
