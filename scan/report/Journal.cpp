/*
 * Frames feed records in the journal's native field format and sends each as one datagram over a
 * Unix socket, or through a memfd when it is too large. Frame builds the bytes, WriteNow tries
 * them without blocking and may ask for them to be queued, and WriteAll waits for room and, given
 * a path to reconnect to, for a journal that has gone away. The sending functions return 0 or an
 * errno value.
 */
#include "report/Journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "report/Messages.h"

namespace vulfix_scan {

namespace {

// The entry in a memfd sealed against every change, passed alone in an empty datagram: the
// journal takes only sealed ones, so that what it reads is what was sent.
int SendAsMemfd(int nSocket, const std::string& strEntry, bool bWait) {
  const int nMemfd = memfd_create("vulfix-journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (nMemfd < 0) {
    return errno;
  }
  std::size_t nDone = 0;
  int nError = WriteFrom(nMemfd, strEntry, nDone);
  // Sealing has to follow the write, since F_SEAL_WRITE would refuse it. F_SEAL_SEAL then fixes
  // the set of seals itself.
  if (nError == 0 &&
      fcntl(nMemfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    nError = errno;
  }
  if (nError == 0) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* pHeader = CMSG_FIRSTHDR(&message);
    pHeader->cmsg_level = SOL_SOCKET;
    pHeader->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: with a 16-byte header and
    // 8-byte alignment, 20 against 24.
    pHeader->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(pHeader), &nMemfd, sizeof(int));
    ssize_t nSent;
    do {
      nSent = sendmsg(nSocket, &message, MSG_NOSIGNAL | (bWait ? 0 : MSG_DONTWAIT));
    } while (nSent < 0 && errno == EINTR);
    nError = nSent < 0 ? errno : 0;
  }
  // A descriptor in flight keeps the memory file alive, so ours can be closed at once. The error
  // was saved before, as close may change errno.
  close(nMemfd);
  return nError;
}

}  // namespace

void AppendJournalField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
    out += '\n';
    return;
  }
  // A newline would end the NAME=value form early, so such a value is preceded by its length as 8
  // bytes, lowest first: 300 bytes give 2C 01 and six zeros.
  out += '\n';
  std::uint64_t nLength = value.size();
  for (int n = 0; n < 8; ++n, nLength >>= 8) {
    out += static_cast<char>(nLength & 0xFF);
  }
  out += value;
  out += '\n';
}

Status OpenJournalSocket(const std::string& strPath, int& nFd) {
  sockaddr_un address{};
  // A path as long as sun_path is refused too, because the terminating zero, counted in the length
  // given to connect, needs a byte.
  if (strPath.empty() || strPath.size() >= sizeof address.sun_path) {
    return Status::Failure("not a socket's path: '" + strPath + "'");
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, strPath.data(), strPath.size());
  nFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (nFd < 0) {
    return Status::FromErrno(errno, strPath);
  }
  // Room for large entries in one datagram, as far as the system lets a process raise it; past
  // that an entry goes as a memfd.
  const int nBuffer = 8 << 20;
  // The result is not checked: with a smaller buffer more entries take the memfd way.
  setsockopt(nFd, SOL_SOCKET, SO_SNDBUF, &nBuffer, sizeof nBuffer);
  if (connect(nFd, reinterpret_cast<const sockaddr*>(&address),
              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strPath.size() + 1)) != 0) {
    const int nError = errno;
    close(nFd);
    nFd = -1;
    return Status::FromErrno(nError, strPath);
  }
  return {};
}

int SendJournalEntry(int nFd, const std::string& strEntry, bool bWait) {
  ssize_t nSent;
  do {
    // A datagram goes whole or not at all, so there is no partial send to resume.
    nSent = send(nFd, strEntry.data(), strEntry.size(), MSG_NOSIGNAL | (bWait ? 0 : MSG_DONTWAIT));
  } while (nSent < 0 && errno == EINTR);
  if (nSent >= 0) {
    return 0;
  }
  // Too large for a datagram (EMSGSIZE), or for the buffers the kernel has now (ENOBUFS).
  if (errno == EMSGSIZE || errno == ENOBUFS) {
    return SendAsMemfd(nFd, strEntry, bWait);
  }
  return errno;
}

bool JournalGone(int nErrno) {
  // 0 is not in the list, so callers may pass a send's result straight in and success does not
  // count as gone.
  return nErrno == ECONNREFUSED || nErrno == ENOTCONN || nErrno == ECONNRESET || nErrno == ENOENT ||
         nErrno == EPIPE;
}

int SendJournalEntryWhenBack(int nFd, const std::string& strPath, const std::string& strEntry,
                             const std::function<bool(std::chrono::milliseconds)>& pause) {
  auto wait = std::chrono::milliseconds(2);
  bool bConnected = false;  // a new socket in place
  for (;;) {
    // The pause comes before each try, 2 ms, then 4, then 8, up to kReconnectAtMost. When it
    // returns false the entry is given up.
    if (!pause(wait)) {
      return ECANCELED;
    }
    wait = std::min(wait * 2, kReconnectAtMost);
    if (!bConnected) {
      int nNew = -1;
      if (const Status opened = OpenJournalSocket(strPath, nNew); !opened.Ok()) {
        if (JournalGone(opened.Errno())) {
          continue;  // not back yet
        }
        // A failure that carries no errno must not return 0, which would read as sent.
        return opened.Errno() != 0 ? opened.Errno() : EINVAL;
      }
      // The same descriptor from now on, for the caller's writes and for whoever polls it.
      const int nPlaced = dup3(nNew, nFd, O_CLOEXEC);
      const int nPlaceError = errno;
      close(nNew);
      if (nPlaced < 0) {
        return nPlaceError;
      }
      bConnected = true;
    }
    // Sent without waiting, so that a full buffer leads back to the pause, where the caller can
    // still cancel. The connection is kept for the next try.
    const int nFailed = SendJournalEntry(nFd, strEntry, false);
    if (nFailed == EAGAIN || nFailed == EWOULDBLOCK) {
      continue;  // back, and busy
    }
    // Success leaves here as 0, and so does an error that reconnecting is not meant to cure.
    if (!JournalGone(nFailed)) {
      return nFailed;
    }
    bConnected = false;  // gone again
  }
}

const std::string& CJournalSink::Name() const {
  static const std::string strName = "the journal";
  return strName;
}

void CJournalSink::Frame(std::string& out, const FeedRecord& record) const {
  AppendJournalField(out, "MESSAGE", record.message);
  if (record.pszMessageId != nullptr) {
    AppendJournalField(out, "MESSAGE_ID", record.pszMessageId);
  }
  AppendJournalField(out, "PRIORITY", "6");
  AppendJournalField(out, "SYSLOG_IDENTIFIER", kProgram);
  AppendJournalField(out, "VULFIX_EVENT", record.pszEvent);
  AppendJournalField(out, "VULFIX_SEQ", std::to_string(record.nSeq));
  AppendJournalField(out, "VULFIX_INSTANCE", record.instance);
  AppendJournalField(out, "VULFIX_GENERATION", std::to_string(record.nGeneration));
  // Null pointers leave their field out. A path or rule may hold newlines, which
  // AppendJournalField frames by length.
  if (record.pPath != nullptr) {
    AppendJournalField(out, "VULFIX_PATH", *record.pPath);
  }
  if (record.pRule != nullptr) {
    AppendJournalField(out, "VULFIX_RULE", *record.pRule);
  }
  if (record.pLive != nullptr) {
    AppendJournalField(out, "VULFIX_LIVE", std::to_string(*record.pLive));
  }
  if (record.pSha256 != nullptr) {
    AppendJournalField(out, "VULFIX_SHA256", *record.pSha256);
  }
  if (record.pszReason != nullptr) {
    AppendJournalField(out, "VULFIX_REASON", record.pszReason);
  }
}

IFeedSink::Now CJournalSink::WriteNow(std::string& strBytes, int& nError) {
  const int nFailed = SendJournalEntry(m_nFd, strBytes, false);
  // A journal gone is waited for by the writing thread, the entry queued meanwhile.
  if (nFailed == EAGAIN || nFailed == EWOULDBLOCK ||
      (JournalGone(nFailed) && !m_strReconnectPath.empty())) {
    return Now::kQueue;
  }
  nError = nFailed;
  strBytes.clear();
  return Now::kDone;
}

int CJournalSink::WriteAll(const std::string& strBytes, const Pause& pause) {
  const int nFailed = SendJournalEntry(m_nFd, strBytes, true);
  // Without a path or a pause there is no way to wait, so the error goes to the caller. Otherwise
  // the whole entry is sent again.
  if (!JournalGone(nFailed) || m_strReconnectPath.empty() || !pause) {
    return nFailed;
  }
  return SendJournalEntryWhenBack(m_nFd, m_strReconnectPath, strBytes, pause);
}

}  // namespace vulfix_scan
