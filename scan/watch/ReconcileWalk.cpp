/*
 * Runs one pass over the tree on a thread of its own and signals its end through an eventfd. Run()
 * either has the scanner walk the roots or, given a view, goes through the paths known there;
 * matches reach the host through OnMatch(). Cancelling only sets a flag, which the work polls. The
 * results are plain members written by that thread, so they may be read only after Join().
 */
#include "watch/ReconcileWalk.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "walk/Walker.h"

namespace vulfix_scan {

bool CNewerAnswers::Covers(const std::string& strPath) const {
  if (m_paths.count(strPath) != 0) {
    return true;
  }
  if (m_trees.empty()) {
    return false;
  }
  // The path itself, then each directory above it, up to "/".
  std::string strAbove = strPath;
  // "/a/b" is tried as "/a/b", "/a" and "/"; a relative path ends at its first component. A slash
  // at index 0 is kept, since cutting there would leave an empty string instead of the root.
  for (;;) {
    if (m_trees.count(strAbove) != 0) {
      return true;
    }
    const std::size_t nSlash = strAbove.rfind('/');
    if (nSlash == std::string::npos || strAbove == "/") {
      return false;
    }
    strAbove.resize(nSlash == 0 ? 1 : nSlash);
  }
}

CReconcileWalk::CReconcileWalk(const Options& options, IVulFixInterface& worker,
                               CPluginTurns& turns, std::shared_ptr<const CNameFilter> pFilter,
                               RootNumber number, IReconcileHost& host, const CTreeView* pView,
                               std::shared_ptr<const CNameFilter> pInForce)
    : m_host(host),
      m_number(std::move(number)),
      m_pView(pView),
      m_pInForce(std::move(pInForce)),
      m_scanner(options, worker, *this, nullptr,
                [this](const std::string& strMessage) { m_host.WalkSays(strMessage); }) {
  m_scanner.SetFilter(std::move(pFilter));
  m_scanner.SharePlugin(&turns, false);
  m_scanner.SetSkip([this](const std::string& strPath) { return m_host.AnsweredByLoop(strPath); });
}

// The descriptor is closed last because the thread writes to it as it ends.
CReconcileWalk::~CReconcileWalk() {
  Cancel();
  Join();
  if (m_nDone >= 0) {
    close(m_nDone);
  }
}

Status CReconcileWalk::Start() {
  // Made before the thread, which uses it without a check. If the thread then cannot start, the
  // destructor closes it.
  m_nDone = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_nDone < 0) {
    return Status::FromErrno(errno);
  }
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    return Status::FromErrno(error.code().value());
  }
  return Status();
}

void CReconcileWalk::Join() {
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

void CReconcileWalk::Run() {
  if (m_pView != nullptr) {
    AskKnown();
  } else {
    m_scanner.Run([this](const std::string& strRoot) {
      CWalkVisitor visitor(*this, m_scanner, m_number(strRoot), WalkPurpose::kReconcile);
      return Walk(strRoot, m_scanner.WalkSettings(), visitor);
    });
  }
  // Set before the eventfd is written, and false after a cancel or when the scanner is stopping.
  m_bWhole = !m_bCancel.load() && !m_scanner.Stopping();
  // An eventfd's counter takes the one write of a walk.
  const std::uint64_t nOne = 1;
  [[maybe_unused]] const ssize_t nWritten = write(m_nDone, &nOne, sizeof nOne);
}

void CReconcileWalk::AskKnown() {
  // Taken at once, so that the loop, which tells the view what it finds, waits for no question:
  // a path that changes after this is the loop's to answer (AnsweredByLoop()).
  const std::shared_ptr<const CNameFilter> pFilter = m_scanner.Filter();
  m_pChanges = std::make_unique<const CRuleChanges>(m_pInForce, pFilter, &m_bCancel);
  const CRuleChanges& changes = *m_pChanges;
  std::vector<std::string> vecPaths;
  m_pView->Paths(
      [&](const std::string& strPath) {
        // With no filter, a path needs only an answer that may have changed.
        return changes.MayChange(strPath) && (pFilter == nullptr || pFilter->Passes(strPath));
      },
      vecPaths);
  // Counts the paths picked, even if the loop below breaks off early.
  m_nAsked = vecPaths.size();
  CScanner::CQuerier querier(m_scanner);
  for (const std::string& strPath : vecPaths) {
    if (m_bCancel.load(std::memory_order_relaxed) || !querier.Query(strPath)) {
      break;
    }
  }
}

void CReconcileWalk::OnMatch(const std::string& strPath, const std::string& strRule) {
  // Drops a match whose question was already under way when the cancel came.
  if (!m_bCancel.load(std::memory_order_relaxed)) {
    m_host.WalkMatched(strPath, strRule);
  }
}

void CReconcileWalk::Entered(const std::string&, int nFd, std::size_t, long long, bool) {
  m_host.WalkEntered(nFd);
}

}  // namespace vulfix_scan
