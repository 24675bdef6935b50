#include "report/FeedTarget.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "report/Journal.h"

namespace vulfix_scan {

Status OpenFeedTarget(const FeedTarget& target, int& nFd, bool& bOwned, Framing& eFraming) {
  nFd = STDOUT_FILENO;
  bOwned = false;
  eFraming = Framing::kStream;
  switch (target.eKind) {
    case FeedTarget::Kind::kStandardOutput:
      return {};
    case FeedTarget::Kind::kJournal:
      eFraming = Framing::kJournal;
      bOwned = true;
      return OpenJournalSocket(target.strPath, nFd).Within("the journal");
    case FeedTarget::Kind::kDescriptor: {
      const int nFlags = fcntl(target.nFd, F_GETFL);
      if (nFlags < 0) {
        return Status::FromErrno(errno, "fd:" + std::to_string(target.nFd));
      }
      if ((nFlags & O_ACCMODE) == O_RDONLY) {
        return Status::Failure("fd:" + std::to_string(target.nFd) + ": not open for writing",
                               EBADF);
      }
      nFd = target.nFd;
      // The watch starts no program, nor should one inherit it; on a descriptor just found open,
      // F_SETFD does not fail.
      [[maybe_unused]] const int nSet = fcntl(nFd, F_SETFD, FD_CLOEXEC);
      return {};
    }
    case FeedTarget::Kind::kFile:
      nFd =
          open(target.strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
      if (nFd < 0) {
        return Status::FromErrno(errno, target.strPath);
      }
      bOwned = true;
      return {};
  }
  return {};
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
  int nFd = -1;
  bool bOwned = false;
  Framing eFraming = Framing::kStream;
  if (Status opened = OpenFeedTarget(target, nFd, bOwned, eFraming); !opened.Ok()) {
    return opened;
  }
  m_nOwnedFd = bOwned ? nFd : -1;
  m_pOutput = std::make_unique<COutput>(nFd, true, eFraming);
  if (target.eKind == FeedTarget::Kind::kJournal) {
    m_pOutput->ReconnectJournal(target.strPath);  // a journal restarted is written to again
  }
  return {};
}

}  // namespace vulfix_scan
