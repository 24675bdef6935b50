/*
 * Takes entries of the journal's native protocol from an AF_UNIX datagram socket and splits them
 * into fields. Receive() fills a string with one entry, read from the datagram or from the
 * descriptor it carries; DecodeJournalEntry() turns that string into a field list, and FieldOf()
 * searches the list. The socket and its path belong to CJournalSocket from construction to
 * destruction.
 */
#include "JournalReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vulfix_testkit {

bool DecodeJournalEntry(const std::string& strEntry, JournalFields& fields) {
  fields.clear();
  std::size_t nAt = 0;
  while (nAt < strEntry.size()) {
    const std::size_t nEnd = strEntry.find('\n', nAt);
    if (nEnd == std::string::npos) {
      return false;  // a field without its newline
    }
    // An equals sign past this line's newline belongs to later data. In "MSG\n" followed by a
    // length and "a=b", the one found lies beyond nEnd, so the field is read in its
    // length-prefixed form.
    const std::size_t nEquals = strEntry.find('=', nAt);
    if (nEquals != std::string::npos && nEquals < nEnd) {
      fields.emplace_back(strEntry.substr(nAt, nEquals - nAt),
                          strEntry.substr(nEquals + 1, nEnd - nEquals - 1));
      nAt = nEnd + 1;
      continue;
    }
    std::string strName = strEntry.substr(nAt, nEnd - nAt);
    nAt = nEnd + 1;
    if (strEntry.size() - nAt < 8) {
      return false;
    }
    std::uint64_t nLength = 0;
    // Going from the last byte down makes the first one least significant: 05 01 and six zero
    // bytes give 0x0105, 261. The cast stops bytes from 0x80 up from being sign-extended.
    for (int n = 7; n >= 0; --n) {
      nLength = nLength << 8 | static_cast<unsigned char>(strEntry[nAt + static_cast<unsigned>(n)]);
    }
    nAt += 8;
    if (strEntry.size() - nAt < nLength + 1 || strEntry[nAt + nLength] != '\n') {
      return false;
    }
    fields.emplace_back(std::move(strName), strEntry.substr(nAt, nLength));
    nAt += nLength + 1;
  }
  return true;
}

std::string FieldOf(const JournalFields& fields, const std::string& strName, bool* pbFound) {
  for (const auto& [strField, strValue] : fields) {
    if (strField == strName) {
      if (pbFound != nullptr) {
        *pbFound = true;
      }
      return strValue;
    }
  }
  if (pbFound != nullptr) {
    *pbFound = false;
  }
  return {};
}

CJournalSocket::CJournalSocket(std::string strPath) : m_strPath(std::move(strPath)) {
  sockaddr_un address{};
  // A path that fills sun_path would leave no room for its final NUL, which the zeroed structure
  // supplies. Returning here keeps m_nFd at -1, so Ok() is false and the destructor removes
  // nothing.
  if (m_strPath.size() >= sizeof address.sun_path) {
    return;
  }
  unlink(m_strPath.c_str());
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, m_strPath.c_str(), m_strPath.size());
  m_nFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_nFd >= 0 && bind(m_nFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(m_nFd);
    m_nFd = -1;
  }
}

CJournalSocket::~CJournalSocket() {
  if (m_nFd >= 0) {
    close(m_nFd);
    unlink(m_strPath.c_str());
  }
}

bool CJournalSocket::Receive(std::string& strEntry, std::chrono::milliseconds timeout,
                             bool* pbMemfd, bool* pbSealed) {
  strEntry.clear();
  pollfd readable{m_nFd, POLLIN, 0};
  if (poll(&readable, 1, static_cast<int>(timeout.count())) != 1) {
    return false;
  }
  // The datagram's size first, to take it whole.
  const ssize_t nSize = recv(m_nFd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (nSize < 0) {
    return false;
  }
  strEntry.resize(static_cast<std::size_t>(nSize));
  iovec part{strEntry.data(), strEntry.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // The peek left the datagram queued; this call consumes it, together with any descriptor sent
  // along.
  if (recvmsg(m_nFd, &message, MSG_CMSG_CLOEXEC) != nSize) {
    return false;
  }
  int nMemfd = -1;
  for (cmsghdr* pHeader = CMSG_FIRSTHDR(&message); pHeader != nullptr;
       pHeader = CMSG_NXTHDR(&message, pHeader)) {
    if (pHeader->cmsg_level == SOL_SOCKET && pHeader->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&nMemfd, CMSG_DATA(pHeader), sizeof(int));
    }
  }
  if (pbMemfd != nullptr) {
    *pbMemfd = nMemfd >= 0;
  }
  if (nMemfd < 0) {
    return true;
  }
  if (pbSealed != nullptr) {
    const int nSeals = fcntl(nMemfd, F_GET_SEALS);
    const int nAll = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    *pbSealed = nSeals >= 0 && (nSeals & nAll) == nAll;
  }
  struct stat info {};
  // An entry comes either as bytes or as a descriptor: a datagram with both makes Receive() return
  // false.
  bool bRead = fstat(nMemfd, &info) == 0 && strEntry.empty();
  if (bRead) {
    strEntry.resize(static_cast<std::size_t>(info.st_size));
    std::size_t nDone = 0;
    while (bRead && nDone < strEntry.size()) {
      // Reading at explicit offsets ignores the file position, which is shared with the sender and
      // may stand at the end after its writes.
      const ssize_t n = pread(nMemfd, strEntry.data() + nDone, strEntry.size() - nDone,
                              static_cast<off_t>(nDone));
      bRead = n > 0;
      nDone += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
  close(nMemfd);
  return bRead;
}

}  // namespace vulfix_testkit
