#include "FilterBuild.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <system_error>
#include <utility>

#include "Fatal.h"

namespace vulfix_scan {

CFilterBuild::CFilterBuild(const std::string& strText, bool bColor, bool bKeepRules)
    : m_strText(strText), m_bColor(bColor), m_bKeepRules(bKeepRules) {
  // Started with every signal meant for the process blocked, so that it never takes one: a
  // watch reads SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 from a descriptor once its own thread
  // blocks them.
  // Those a thread brings on itself stay open: it writes the records of the paths it answers,
  // and a write into a closed pipe must end the run by SIGPIPE, as on any other thread.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  for (const int nOwn : {SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGXFSZ}) {
    sigdelset(&all, nOwn);
  }
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    m_thread = std::thread([this] { Build(); });
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    {
      CMutexLock lock(m_mutex);
      m_bLoaded = true;  // no thread to spare: the whole filter before the load, then
    }
    Build();
    return;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

std::shared_ptr<const CNameFilter> CFilterBuild::Names(std::shared_ptr<CRuleIndex>& pIndex) {
  CMutexLock lock(m_mutex);
  while (!m_bNamesDone) {
    lock.Wait(m_changed);
  }
  pIndex = m_pIndex;
  return m_pNames;
}

void CFilterBuild::Attach(CScanner& scanner) {
  CMutexLock lock(m_mutex);
  if (m_bSearchDone || m_pNames == nullptr) {
    scanner.SetFilter(m_pWith != nullptr ? m_pWith : m_pNames);
    return;
  }
  scanner.SetFilter(m_pNames);
  scanner.ExpectKeySearch();
  m_pScanner = &scanner;
}

void CFilterBuild::Loaded() {
  {
    CMutexLock lock(m_mutex);
    m_bLoaded = true;
  }
  m_changed.notify_all();
}

void CFilterBuild::Stop() {
  {
    CMutexLock lock(m_mutex);  // so that a wait for the load cannot miss it
    m_bGiveUp.store(true);
  }
  m_changed.notify_all();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

void CFilterBuild::Build() {
  std::shared_ptr<const CNameFilter> pNames;
  RunNotingFatal([this, &pNames] {
    std::shared_ptr<CRuleIndex> pIndex;
    if (m_bColor) {
      pIndex = std::make_shared<CRuleIndex>();
      if (pIndex->Read(m_strText)) {
        pNames = CNameFilter::FromIndex(*pIndex, false);
      } else {
        pIndex = nullptr;
      }
    } else {
      pNames = CNameFilter::FromDocument(m_strText, false, m_bKeepRules);
    }
    CMutexLock lock(m_mutex);
    m_pNames = pNames;
    m_pIndex = std::move(pIndex);
  });
  {
    CMutexLock lock(m_mutex);
    m_bNamesDone = true;  // the text is not read again
  }
  m_changed.notify_all();
  if (pNames == nullptr) {
    return;
  }
  std::shared_ptr<const CNameFilter> pWith;
  RunNotingFatal([&] {
    pWith = CNameFilter::WithKeySearch(pNames, &m_bGiveUp, [this] {
      CMutexLock lock(m_mutex);
      while (!m_bLoaded && !m_bGiveUp.load()) {
        lock.Wait(m_changed);
      }
    });
  });
  CScanner* pScanner = nullptr;
  {
    CMutexLock lock(m_mutex);
    m_bSearchDone = true;
    m_pWith = pWith;
    pScanner = m_pScanner;
  }
  if (pScanner != nullptr) {
    // Unless a reload replaced the filter meanwhile: its own is made with its search.
    if (pWith != nullptr) {
      pScanner->ReplaceFilter(pNames, std::move(pWith));
    }
    pScanner->KeySearchSettled();  // in force, or never
  }
}

}  // namespace vulfix_scan
