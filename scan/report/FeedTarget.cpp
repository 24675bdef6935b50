#include "report/FeedTarget.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "report/Journal.h"

namespace vulfix_scan {

Status OpenFeedSink(const FeedTarget& target, std::unique_ptr<IFeedSink>& pSink, int& nOwnedFd) {
  nOwnedFd = -1;
  switch (target.eKind) {
    case FeedTarget::Kind::kStandardOutput:
      pSink = MakeStreamSink(STDOUT_FILENO);
      return {};
    case FeedTarget::Kind::kJournal: {
      int nFd = -1;
      if (Status opened = OpenJournalSocket(target.strPath, nFd); !opened.Ok()) {
        return opened.Within("the journal");
      }
      nOwnedFd = nFd;
      // A journal restarted is written to again, at the same path.
      pSink = std::make_unique<CJournalSink>(nFd, target.strPath);
      return {};
    }
    case FeedTarget::Kind::kDescriptor: {
      const int nFlags = fcntl(target.nFd, F_GETFL);
      if (nFlags < 0) {
        return Status::FromErrno(errno, "fd:" + std::to_string(target.nFd));
      }
      if ((nFlags & O_ACCMODE) == O_RDONLY) {
        return Status::Failure("fd:" + std::to_string(target.nFd) + ": not open for writing",
                               EBADF);
      }
      // The watch starts no program, nor should one inherit it; on a descriptor just found open,
      // F_SETFD does not fail.
      [[maybe_unused]] const int nSet = fcntl(target.nFd, F_SETFD, FD_CLOEXEC);
      pSink = MakeStreamSink(target.nFd);
      return {};
    }
    case FeedTarget::Kind::kFile: {
      const int nFd =
          open(target.strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
      if (nFd < 0) {
        return Status::FromErrno(errno, target.strPath);
      }
      nOwnedFd = nFd;
      pSink = MakeStreamSink(nFd, "the file " + target.strPath);
      return {};
    }
  }
  return Status::Failure("no such feed");
}

CFeedOutput::~CFeedOutput() {
  m_pOutput.reset();  // flushed, and its thread left to end, before its descriptor goes
  if (m_nOwnedFd >= 0) {
    close(m_nOwnedFd);
  }
}

Status CFeedOutput::Open(const FeedTarget& target) {
  if (target.eKind == FeedTarget::Kind::kStandardOutput) {
    return {};
  }
  std::unique_ptr<IFeedSink> pSink;
  if (Status opened = OpenFeedSink(target, pSink, m_nOwnedFd); !opened.Ok()) {
    return opened;
  }
  m_pOutput = std::make_unique<COutput>(std::move(pSink), true);
  return {};
}

}  // namespace vulfix_scan
