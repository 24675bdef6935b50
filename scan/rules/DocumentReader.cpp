#include "rules/DocumentReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "RuleDocument.h"
#include "rules/RuleCheck.h"

namespace fs = std::filesystem;

namespace vulfix_scan {

namespace {

// How long a reload waits for a document that has nothing to read before it gives up.
constexpr auto kMostReloadWait = std::chrono::seconds(5);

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

}  // namespace

Status ReadAll(int nFd, std::string& strText, const std::atomic<bool>* pGiveUp, bool& bTooLarge) {
  constexpr std::size_t kEnough = vulfix::kMaxRuleDocumentBytes + 1;
  bTooLarge = false;
  std::size_t nMost = kEnough;
  struct stat info {};
  if (fstat(nFd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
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
  auto giveUpAt = std::chrono::steady_clock::now() + kMostReloadWait;
  char buffer[1 << 16];
  while (strText.size() < nMost) {
    const ssize_t nRead = read(nFd, buffer, std::min(sizeof buffer, nMost - strText.size()));
    if (nRead > 0) {
      const auto nLength = static_cast<std::size_t>(nRead);
      const void* pNul = std::memchr(buffer, '\0', nLength);
      if (pNul != nullptr) {
        strText.append(buffer,
                       static_cast<std::size_t>(static_cast<const char*>(pNul) - buffer) + 1);
        return {};
      }
      if (strText.size() + nLength > strText.capacity()) {
        // Grown by doubling, but never past what may be kept: a copy into twice the largest
        // text would hold three times as much for a moment.
        strText.reserve(
            std::min(std::max(strText.capacity() * 2, strText.size() + nLength), nMost));
      }
      strText.append(buffer, nLength);
      giveUpAt = std::chrono::steady_clock::now() + kMostReloadWait;
    } else if (nRead == 0) {
      return {};
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN || pGiveUp == nullptr) {
      return Status::FromErrno(errno);
    } else if (pGiveUp->load() || std::chrono::steady_clock::now() >= giveUpAt) {
      return Status::Failure("nothing to read; gave up waiting for the rule document", ETIMEDOUT);
    } else {
      pollfd wait{nFd, POLLIN, 0};
      poll(&wait, 1, 50);  // then looks at *pGiveUp again
    }
  }
  if (strText.size() >= kEnough) {  // a stream that long, with no NUL: let go of it at once
    strText = std::string();
    bTooLarge = true;
  }
  return {};
}

std::string RulesLabel(const std::string& strPath) {
  return strPath == "-" ? "(standard input)" : strPath;
}

Status ReadRules(const std::string& strPath, std::string& strText, const std::atomic<bool>* pGiveUp,
                 bool* pTooLarge) {
  const std::string& strName = strPath;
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
  try {
    if (strPath == "-") {
      if (const Status read = ReadAll(STDIN_FILENO, strText, nullptr, bTooLarge); !read.Ok()) {
        return fail("cannot read the rule document", read.Errno());
      }
      return bTooLarge ? tooLarge() : Status();
    }
    std::error_code error;
    if (fs::is_directory(strName, error)) {
      return fail("is a directory, not a rule document");
    }
    // A reload must not wait for a FIFO's writer in open() either.
    const int nFd =
        open(strName.c_str(), O_RDONLY | O_CLOEXEC | (pGiveUp != nullptr ? O_NONBLOCK : 0));
    if (nFd < 0) {
      return Status::FromErrno(errno);
    }
    const Status read = ReadAll(nFd, strText, pGiveUp, bTooLarge);
    close(nFd);
    if (!read.Ok()) {
      return read;
    }
    return bTooLarge ? tooLarge() : Status();
  } catch (const std::bad_alloc&) {
    strText = std::string();
    return Status::FromErrno(ENOMEM);
  }
}
}  // namespace vulfix_scan
