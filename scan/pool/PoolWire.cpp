#include "pool/PoolWire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace vulfix_scan {

namespace {

// How long until `deadline`, for poll(): -1 for none, 0 once it has passed.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    return -1;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// Waits until `nFd` polls for `nEvents`; a failure says ETIMEDOUT at the deadline.
Status WaitFor(int nFd, short nEvents, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd entry{nFd, nEvents, 0};
    const int nReady = poll(&entry, 1, MillisecondsUntil(deadline));
    if (nReady > 0) {
      return {};
    }
    if (nReady == 0) {
      return Status::FromErrno(ETIMEDOUT);
    }
    if (errno != EINTR) {
      return Status::FromErrno(errno);
    }
  }
}

}  // namespace

bool CWireIn::Read(void* p, std::size_t n) {
  auto* pAt = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t nRead = recv(m_nFd, pAt, n, MSG_DONTWAIT);
    if (nRead > 0) {
      pAt += nRead;
      n -= static_cast<std::size_t>(nRead);
      continue;
    }
    if (nRead == 0) {
      m_failed = Status::Failure("the peer is gone", EPIPE);
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      m_failed = Status::FromErrno(errno);
      return false;
    }
    if (const Status waited = WaitFor(m_nFd, POLLIN, m_deadline); !waited.Ok()) {
      m_failed = waited;
      return false;
    }
  }
  return true;
}

bool CWireIn::Kind(Wire& eKind) {
  std::uint32_t nKind = 0;
  if (!Read(&nKind, sizeof nKind)) {
    return false;
  }
  eKind = static_cast<Wire>(nKind);
  return true;
}

bool CWireIn::Text(std::string& str, std::size_t nMost) {
  std::uint64_t nBytes = 0;
  if (!Number64(nBytes)) {
    return false;
  }
  if (nBytes > nMost) {
    m_failed = Status::Failure("a text longer than the peer may send", EPROTO);
    return false;
  }
  str.resize(static_cast<std::size_t>(nBytes));
  return Read(str.data(), str.size());
}

bool ParseAnswer(const std::string& strIn, std::size_t nPaths, std::size_t nMostRule,
                 std::uint64_t& nGeneration, std::vector<std::optional<std::string>>& vecRules,
                 bool& bBad) {
  bBad = false;
  const auto numberAt = [&](std::size_t nAt, auto& nValue) {
    if (strIn.size() < nAt || strIn.size() - nAt < sizeof nValue) {
      return false;
    }
    std::memcpy(&nValue, strIn.data() + nAt, sizeof nValue);
    return true;
  };
  std::uint32_t nKind = 0;
  std::uint32_t nCount = 0;
  constexpr std::size_t kHead =
      sizeof(std::uint32_t) + sizeof(std::uint64_t) + sizeof(std::uint32_t);
  if (!numberAt(0, nKind) || !numberAt(4, nGeneration) || !numberAt(12, nCount)) {
    return false;
  }
  if (nKind != static_cast<std::uint32_t>(Wire::kAnswer) || nCount != nPaths) {
    bBad = true;
    return false;
  }
  for (int nPass = 0; nPass < 2; ++nPass) {  // the lengths, then the rules
    std::size_t nAt = kHead;
    for (std::size_t n = 0; n < nPaths; ++n) {
      std::uint32_t nMatched = 0;
      std::uint64_t nBytes = 0;
      if (!numberAt(nAt, nMatched)) {
        return false;
      }
      nAt += sizeof nMatched;
      if (nMatched > 1) {
        bBad = true;
        return false;
      }
      if (nMatched == 1) {
        if (!numberAt(nAt, nBytes)) {
          return false;
        }
        nAt += sizeof nBytes;
        if (nBytes > nMostRule) {
          bBad = true;
          return false;
        }
        if (strIn.size() - nAt < nBytes) {
          return false;
        }
        if (nPass == 1) {
          vecRules[n].emplace(strIn.data() + nAt, static_cast<std::size_t>(nBytes));
        }
        nAt += static_cast<std::size_t>(nBytes);
      }
    }
    if (nAt != strIn.size()) {
      bBad = true;  // more than it was asked
      return false;
    }
    if (nPass == 0) {
      vecRules.assign(nPaths, std::nullopt);
    }
  }
  return true;
}

Status WriteAll(int nFd, const std::string& strBytes,
                std::chrono::steady_clock::time_point deadline) {
  std::size_t nAt = 0;
  while (nAt < strBytes.size()) {
    const ssize_t nWritten =
        send(nFd, strBytes.data() + nAt, strBytes.size() - nAt, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (nWritten >= 0) {
      nAt += static_cast<std::size_t>(nWritten);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Status::FromErrno(errno);
    }
    if (const Status waited = WaitFor(nFd, POLLOUT, deadline); !waited.Ok()) {
      return waited;
    }
  }
  return {};
}

Status SendControl(int nFd, const ControlMessage& message, int nPassed) {
  ControlMessage copy = message;
  iovec part{&copy, sizeof copy};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  if (nPassed >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* pRights = CMSG_FIRSTHDR(&header);
    pRights->cmsg_level = SOL_SOCKET;
    pRights->cmsg_type = SCM_RIGHTS;
    pRights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(pRights), &nPassed, sizeof nPassed);
  }
  for (;;) {
    const ssize_t nSent = sendmsg(nFd, &header, MSG_NOSIGNAL);
    if (nSent == static_cast<ssize_t>(sizeof copy)) {
      return {};
    }
    if (nSent < 0 && errno == EINTR) {
      continue;
    }
    return Status::FromErrno(nSent < 0 ? errno : EPROTO);
  }
}

Status ReceiveControl(int nFd, ControlMessage& message, int& nPassed, bool bWait) {
  nPassed = -1;
  iovec part{&message, sizeof message};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t nReceived = 0;
  do {
    nReceived = recvmsg(nFd, &header, MSG_CMSG_CLOEXEC | (bWait ? 0 : MSG_DONTWAIT));
  } while (nReceived < 0 && errno == EINTR);
  for (cmsghdr* pRights = CMSG_FIRSTHDR(&header); pRights != nullptr;
       pRights = CMSG_NXTHDR(&header, pRights)) {
    if (pRights->cmsg_level == SOL_SOCKET && pRights->cmsg_type == SCM_RIGHTS &&
        pRights->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&nPassed, CMSG_DATA(pRights), sizeof nPassed);
    }
  }
  if (nReceived == 0) {
    return Status::Failure("the peer is gone", EPIPE);
  }
  if (nReceived != static_cast<ssize_t>(sizeof message) || (header.msg_flags & MSG_TRUNC) != 0) {
    if (nPassed >= 0) {
      close(nPassed);
      nPassed = -1;
    }
    return Status::FromErrno(nReceived < 0 ? errno : EPROTO);
  }
  return {};
}

}  // namespace vulfix_scan
