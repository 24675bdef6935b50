#include "watch/Loader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "RuleDocument.h"
#include "rules/Digest.h"
#include "rules/NameFilter.h"
#include "rules/Rejection.h"
#include "rules/RuleIndex.h"
#include "watch/ReloadAnswer.h"

namespace vulfix_scan {

CLoader::CLoader(const RulesReader& read, IVulFixInterface& worker, CScanner& scanner,
                 CPrinter& printer)
    : m_read(read),
      m_worker(worker),
      m_scanner(scanner),
      m_printer(printer),
      m_nDone(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_opened(m_nDone < 0 ? Status::FromErrno(errno, "cannot make the loader's eventfd")
                           : Status()) {}

CLoader::~CLoader() {
  m_bGiveUp = true;
  if (m_thread.joinable()) {
    m_thread.join();
  }
  if (m_nDone >= 0) {
    close(m_nDone);
  }
}

void CLoader::Start(std::string strUnlessDigest) {
  if (m_thread.joinable()) {
    m_thread.join();
  }
  m_bRunning = true;
  m_strUnless = std::move(strUnlessDigest);
  // Everything that reads the document runs here, off the loop that answers events.
  m_thread = std::thread([this] {
    auto pResult = std::make_unique<Result>();
    const std::shared_ptr<const CNameFilter> pOld = m_scanner.Filter();
    try {
      Load(*pResult, pOld);
    } catch (const std::bad_alloc&) {
      // The plug-in keeps its rules when an allocation fails, and so does the filter.
      m_scanner.SetFilter(pOld);
      pResult->status = Status::FromErrno(ENOMEM);
      pResult->bUnread = false;
    }
    {
      CMutexLock lock(m_resultMutex);
      m_pResult = std::move(pResult);
    }
    // An eventfd's counter takes the write unless it is about to overflow, which one load at a
    // time never brings it near.
    const std::uint64_t nOne = 1;
    [[maybe_unused]] const ssize_t nWritten = write(m_nDone, &nOne, sizeof nOne);
  });
}

std::unique_ptr<CLoader::Result> CLoader::Finish() {
  std::uint64_t nCount = 0;
  // Resets the counter the load's end set. Called once Fd() polled readable, the read finds it
  // set; were it not (EAGAIN), there would be nothing to reset: the result is taken below either
  // way, under its lock.
  [[maybe_unused]] const ssize_t nRead = read(m_nDone, &nCount, sizeof nCount);
  if (m_thread.joinable()) {
    m_thread.join();
  }
  m_bRunning = false;
  CMutexLock lock(m_resultMutex);
  return std::move(m_pResult);
}

std::unique_ptr<CLoader::Result> CLoader::LoadNow(std::string strUnlessDigest, CSignals& signals) {
  Start(std::move(strUnlessDigest));
  pollfd waits[] = {{m_nDone, POLLIN, 0}, {signals.Fd(), POLLIN, 0}};
  // Until the load's end (or a failure of poll itself: Finish() waits for the end then).
  while ((poll(waits, 2, -1) >= 0 || errno == EINTR) && (waits[0].revents & POLLIN) == 0) {
    if ((waits[1].revents & POLLIN) != 0 && signals.StopAsked()) {
      GiveUp();
      waits[1].fd = -1;
    }
  }
  return Finish();
}

namespace {

// The rules of the document `strText`, which the plug-in took, counted without keeping any; 0
// when even that runs out of memory.
std::size_t CountRules(const std::string& strText) {
  class CCount final : public vulfix::IRuleSink {
   public:
    void OnRule(const std::string&, std::string_view) override { ++nRules; }
    std::size_t nRules = 0;
  } count;
  try {
    return vulfix::ParseRuleDocument(strText, count, vulfix::ValueTexts::kChecked) ? count.nRules
                                                                                   : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace

void CLoader::Load(Result& result, const std::shared_ptr<const CNameFilter>& pOld) {
  const auto start = std::chrono::steady_clock::now();
  result.nStartedUsec = MonotonicMicroseconds();
  std::string strText;
  std::string strDigest;
  result.status = m_read(strText, strDigest, m_bGiveUp);
  if (!result.status.Ok()) {
    result.bUnread = true;
    return;
  }
  if (!m_strUnless.empty() && strDigest == m_strUnless) {
    result.bUnchanged = true;
    result.strDigest = std::move(strDigest);
    result.dMilliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return;
  }
  // The filter for the new document is made on a thread of its own while the plug-in loads it.
  // While the load runs, the plug-in may answer with the old rules or the new, so the filter
  // passes what either would: every path until the new file names are known (the plug-in may be
  // done first), then what the old filter or the new names pass; after the load, what the rules
  // in force pass. Read once there, for the filter and the count, and with colour for the keys'
  // places too.
  const bool bColor = m_printer.Colored();
  std::shared_ptr<CRuleIndex> pIndex;
  std::shared_ptr<const CNameFilter> pNew;
  std::exception_ptr pBuildFailure;
  const auto build = [&](bool bBeside) {
    try {
      std::shared_ptr<const CNameFilter> pNames;
      if (bColor) {
        pIndex = std::make_shared<CRuleIndex>();
        if (!pIndex->Read(strText)) {
          pIndex = nullptr;
          return;
        }
        pNames = CNameFilter::FromIndex(*pIndex, false);
      } else {
        pNames = CNameFilter::FromDocument(strText, false, true);  // what the next load changes
      }
      if (pNames == nullptr) {
        return;
      }
      if (bBeside && pOld != nullptr) {
        m_scanner.SetFilter(CNameFilter::Union(pOld, pNames));
      }
      // The search of the rules in force where the keys are theirs, else made for these.
      pNew = CNameFilter::WithKeySearchOf(pNames, pOld);
      if (pNew == nullptr) {
        pNew = CNameFilter::WithKeySearch(pNames, &m_bGiveUp);
      }
      if (pNew == nullptr) {
        pNew = pNames;  // given up: the watch is ending
      }
    } catch (const std::bad_alloc&) {
      pBuildFailure = std::current_exception();
    }
  };
  m_scanner.SetFilter(nullptr);
  std::thread builder;
  try {
    builder = std::thread(build, true);
  } catch (const std::system_error&) {
    build(true);  // no thread to spare: before the load, then
  }
  bool bTaken = false;
  try {
    bTaken = m_worker.LoadScanRule(strText) == 1;
  } catch (...) {
    if (builder.joinable()) {
      builder.join();
    }
    throw;  // the plug-in keeps its rules, and the filter goes back to theirs
  }
  if (builder.joinable()) {
    builder.join();
  }
  if (pBuildFailure != nullptr && !bTaken) {
    std::rethrow_exception(pBuildFailure);
  }
  if (pBuildFailure != nullptr) {
    // The plug-in holds the new rules: their filter is made once more, now that the load's own
    // memory is free. If that runs out too, every path is asked (the plug-in answers them right),
    // and the load is told as having run out of memory.
    pBuildFailure = nullptr;
    build(false);
    if (pBuildFailure != nullptr) {
      // Still the plug-in's rules, and so the rules in force, whose digest is said: without their
      // filter every path is asked, which it answers right, until a load makes one.
      m_scanner.SetFilter(nullptr);
      result.bUnfiltered = true;
      result.nRules = CountRules(strText);
      result.dMilliseconds =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      result.strDigest = std::move(strDigest);
      return;
    }
  }
  m_scanner.SetFilter(bTaken ? pNew : pOld);
  result.dMilliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  result.strDigest = std::move(strDigest);
  if (!bTaken) {
    result.status = Status::Failure(WhyRejected(strText));
    return;
  }
  result.nRules = pNew != nullptr ? pNew->Rules() : 0;
  if (pIndex != nullptr) {
    m_printer.SetColorIndex(std::move(pIndex));
  }
}

}  // namespace vulfix_scan
