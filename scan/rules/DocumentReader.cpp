#include "rules/DocumentReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>

#include "RuleDocument.h"
#include "rules/Digest.h"
#include "rules/Rejection.h"

namespace vulfix_scan {

namespace {

using Clock = ReadLimits::Clock;

// Whole seconds, for messages.
std::string SecondsOf(Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Waits for a writer of the FIFO open (without blocking) on `nFd`: until it has something to
// read, or a writer came and went, for `limits.piece` at most and not once `*pGiveUp` is set.
Status WaitForWriter(int nFd, const std::atomic<bool>* pGiveUp, const ReadLimits& limits) {
  const auto giveUpAt = limits.now() + limits.piece;
  for (;;) {
    pollfd wait{nFd, POLLIN, 0};
    const int nReady = poll(&wait, 1, 50);
    if (nReady > 0) {
      return {};
    }
    if (nReady < 0 && errno != EINTR) {
      return Status::FromErrno(errno);
    }
    if ((pGiveUp != nullptr && pGiveUp->load()) || limits.now() >= giveUpAt) {
      return Status::Failure("no writer opened the FIFO in " + SecondsOf(limits.piece) +
                                 " s; gave up waiting for the rule document",
                             ETIMEDOUT);
    }
  }
}

// What a file of this kind is, to say why it is no rule document; null for the kinds that are
// read (a file, a FIFO).
const char* NotADocument(mode_t nMode) {
  return S_ISDIR(nMode)    ? "a directory"
         : S_ISCHR(nMode)  ? "a character device"
         : S_ISBLK(nMode)  ? "a block device"
         : S_ISSOCK(nMode) ? "a socket"
                           : nullptr;
}

// Where the first NUL lies in the first `nLook` bytes of the regular file open on `nFd`, read
// in pieces and kept nowhere; `nLook` when there is none (or the file ends sooner, or cannot be
// read: the read that follows says why).
std::size_t FirstNulIn(int nFd, std::size_t nLook) {
  char buffer[1 << 16];
  for (std::size_t nAt = 0; nAt < nLook;) {
    const ssize_t nRead =
        pread(nFd, buffer, std::min(sizeof buffer, nLook - nAt), static_cast<off_t>(nAt));
    if (nRead < 0 && errno == EINTR) {
      continue;
    }
    if (nRead <= 0) {
      return nLook;
    }
    if (const void* pNul = std::memchr(buffer, '\0', static_cast<std::size_t>(nRead))) {
      return nAt + static_cast<std::size_t>(static_cast<const char*>(pNul) - buffer);
    }
    nAt += static_cast<std::size_t>(nRead);
  }
  return nLook;
}

// Why a document too large for the parser is rejected, as the parser's verdict says it.
std::string TooLargeReason() {
  vulfix::ParseOutcome outcome;
  outcome.eStatus = vulfix::ParseStatus::kTooLarge;
  return DescribeRejection(std::string(), outcome);
}

// ReadAll(), the whole to be read by `wholeBy`.
Status ReadAllBy(int nFd, std::string& strText, const std::atomic<bool>* pGiveUp, bool& bTooLarge,
                 CSha256* pWhole, const ReadLimits& limits, Clock::time_point wholeBy) {
  constexpr std::size_t kEnough = vulfix::kMaxRuleDocumentBytes + 1;
  bTooLarge = false;
  std::size_t nMost = kEnough;
  struct stat info {};
  const bool bRegular = fstat(nFd, &info) == 0 && S_ISREG(info.st_mode);
  if (bRegular && info.st_size > 0) {
    if (static_cast<std::size_t>(info.st_size) >= kEnough) {
      const std::size_t nNul = FirstNulIn(nFd, kEnough);
      if (nNul == kEnough) {
        bTooLarge = true;
        return {};
      }
      nMost = nNul + 1;
    }
    strText.reserve(std::min(static_cast<std::size_t>(info.st_size), nMost));
  }
  auto giveUpAt = limits.now() + limits.piece;
  char buffer[1 << 16];
  bool bTextEnded = false;        // at its first NUL: what follows is only hashed
  unsigned long long nAfter = 0;  // bytes read after the text ended
  // A writer that sends a little before each piece's bound would hold the reader for good; a
  // regular file is all there, its reads bounded by its size.
  const auto tooSlow = [&](Clock::time_point now) { return !bRegular && now >= wholeBy; };
  const auto slowFailure = [&] {
    const unsigned long long nRead = strText.size() + nAfter;
    std::string().swap(strText);
    return Status::Failure("still being written after " + SecondsOf(limits.whole) + " s, " +
                               std::to_string(nRead) +
                               " bytes so far; gave up waiting for the rest of the rule document",
                           ETIMEDOUT);
  };
  // Having found nothing to read: a failure once a bound has passed or the caller gives up.
  const auto nothingYet = [&]() -> Status {
    const Clock::time_point now = limits.now();
    if (tooSlow(now)) {
      return slowFailure();
    }
    if ((pGiveUp != nullptr && pGiveUp->load()) || now >= giveUpAt) {
      return Status::Failure("nothing to read for " + SecondsOf(limits.piece) +
                                 " s; gave up waiting for the rule document",
                             ETIMEDOUT);
    }
    return {};
  };
  // A pipe that blocks (standard input, most often) is asked whether it has something before
  // each read, so that it is held to the bounds a FIFO, which does not block, is held to; a
  // terminal is someone typing, and is waited for.
  const int nFlags = bRegular ? -1 : fcntl(nFd, F_GETFL);
  const bool bAskFirst = nFlags >= 0 && (nFlags & O_NONBLOCK) == 0 && isatty(nFd) != 1;
  while (!bTextEnded || pWhole != nullptr) {
    if (bAskFirst) {
      pollfd wait{nFd, POLLIN, 0};
      const int nReady = poll(&wait, 1, 50);  // then looks at *pGiveUp again
      if (nReady < 0 && errno != EINTR) {
        return Status::FromErrno(errno);
      }
      if (nReady <= 0) {
        if (Status status = nothingYet(); !status.Ok()) {
          return status;
        }
        continue;
      }
    }
    const std::size_t nWant =
        bTextEnded ? sizeof buffer : std::min(sizeof buffer, nMost - strText.size());
    const ssize_t nRead = read(nFd, buffer, nWant);
    if (nRead > 0) {
      const auto nLength = static_cast<std::size_t>(nRead);
      const Clock::time_point now = limits.now();
      giveUpAt = now + limits.piece;
      if (pWhole != nullptr) {
        pWhole->Update(std::string_view(buffer, nLength));
      }
      if (bTextEnded) {
        nAfter += nLength;
        // A stream that goes on past the NUL is read to its end for the digest, but no further
        // than a document may be long.
        if (!bRegular && strText.size() + nAfter > kEnough) {
          std::string().swap(strText);
          bTooLarge = true;
          return {};
        }
        if (tooSlow(now)) {
          return slowFailure();
        }
        continue;
      }
      const void* pNul = std::memchr(buffer, '\0', nLength);
      if (pNul != nullptr) {
        strText.append(buffer,
                       static_cast<std::size_t>(static_cast<const char*>(pNul) - buffer) + 1);
        bTextEnded = true;
        nAfter = nLength - (static_cast<std::size_t>(static_cast<const char*>(pNul) - buffer) + 1);
        if (tooSlow(now)) {
          return slowFailure();
        }
        continue;
      }
      if (strText.size() + nLength > strText.capacity()) {
        // Grown by doubling, but never past what may be kept: a copy into twice the largest
        // text would hold three times as much for a moment.
        strText.reserve(
            std::min(std::max(strText.capacity() * 2, strText.size() + nLength), nMost));
      }
      strText.append(buffer, nLength);
      if (strText.size() >= kEnough) {  // that long, with no NUL: let go of it at once
        std::string().swap(strText);
        bTooLarge = true;
        return {};
      }
      if (tooSlow(now)) {
        return slowFailure();
      }
    } else if (nRead == 0) {
      return {};
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN) {
      return Status::FromErrno(errno);
    } else if (Status status = nothingYet(); !status.Ok()) {
      return status;
    } else {
      pollfd wait{nFd, POLLIN, 0};
      poll(&wait, 1, 50);  // then looks at *pGiveUp again
    }
  }
  return {};
}

}  // namespace

Status ReadAll(int nFd, std::string& strText, const std::atomic<bool>* pGiveUp, bool& bTooLarge,
               CSha256* pWhole, const ReadLimits& limits) {
  return ReadAllBy(nFd, strText, pGiveUp, bTooLarge, pWhole, limits, limits.now() + limits.whole);
}

std::string RulesLabel(const std::string& strPath) {
  return strPath == "-" ? "(standard input)" : strPath;
}

Status ReadRules(const std::string& strPath, std::string& strText, const std::atomic<bool>* pGiveUp,
                 bool* pTooLarge, std::string* pDigest, const ReadLimits& limits) {
  const Clock::time_point wholeBy = limits.now() + limits.whole;
  const auto fail = [](const std::string& strReason, int nErrno = 0) {
    return Status::Failure(strReason, nErrno);
  };
  bool bTooLarge = false;
  const auto tooLarge = [&] {
    if (pTooLarge != nullptr) {
      *pTooLarge = true;
      return Status();
    }
    return fail(TooLargeReason());
  };
  CSha256 whole;
  CSha256* const pWhole = pDigest != nullptr ? &whole : nullptr;
  const auto read = [&](int nFd) -> Status {
    const Status status = ReadAllBy(nFd, strText, pGiveUp, bTooLarge, pWhole, limits, wholeBy);
    if (status.Ok() && pDigest != nullptr && !bTooLarge) {
      *pDigest = whole.Hex();
    }
    return status;
  };
  try {
    if (strPath == "-") {
      if (const Status status = read(STDIN_FILENO); !status.Ok()) {
        // A writer too slow is said as it is; a failed read by the errno behind it.
        return status.Errno() == ETIMEDOUT ? status
                                           : fail("cannot read the rule document", status.Errno());
      }
      return bTooLarge ? tooLarge() : Status();
    }
    // Never blocking, so that a FIFO with no writer waits here for a bounded time, not in open().
    const int nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (nFd < 0) {
      return Status::FromErrno(errno);
    }
    struct stat info {};
    Status status = fstat(nFd, &info) == 0 ? Status() : Status::FromErrno(errno);
    if (const char* pszKind = status.Ok() ? NotADocument(info.st_mode) : nullptr) {
      status = fail(std::string("is ") + pszKind + ", not a rule document");
    } else if (status.Ok() && S_ISFIFO(info.st_mode)) {
      status = WaitForWriter(nFd, pGiveUp, limits);
    }
    if (status.Ok()) {
      status = read(nFd);
    }
    close(nFd);
    if (!status.Ok()) {
      return status;
    }
    return bTooLarge ? tooLarge() : Status();
  } catch (const std::bad_alloc&) {
    std::string().swap(strText);
    return Status::FromErrno(ENOMEM);
  }
}
}  // namespace vulfix_scan
