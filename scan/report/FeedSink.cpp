// The stream sinks: a regular file (or a terminal, or any descriptor that takes bytes and is none
// of the others), a pipe, a socket.
#include "report/FeedSink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

namespace vulfix_scan {

int WriteFrom(int nFd, std::string_view bytes, std::size_t& nDone) {
  while (nDone < bytes.size()) {
    const ssize_t n = write(nFd, bytes.data() + nDone, bytes.size() - nDone);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : EIO;
    }
    nDone += static_cast<std::size_t>(n);
  }
  return 0;
}

void IFeedSink::Frame(std::string& out, const FeedRecord& record) const {
  out += record.message;
  out += record.cEnd;
}

namespace {

// After a write into a regular file that failed part-way (the file system full, the file too
// large), takes back the part of a record it left at the file's end: the first `nWritten` bytes
// of `strBytes` went in, and the file is cut after the last whole record among them. Left as it
// is when another writer wrote after them, or the file cannot be cut.
void TakeBackPartRecord(int nFd, const std::string& strBytes, std::size_t nWritten) {
  struct stat info {};
  if (nWritten == 0 || fstat(nFd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return;
  }
  const off_t nEnd = lseek(nFd, 0, SEEK_CUR);
  if (nEnd < 0 || info.st_size != nEnd || static_cast<std::size_t>(nEnd) < nWritten) {
    return;
  }
  // Records end with a newline, or with a NUL under -0.
  std::size_t nWhole = 0;
  for (std::size_t n = nWritten; n > 0; --n) {
    if (strBytes[n - 1] == '\n' || strBytes[n - 1] == '\0') {
      nWhole = n;
      break;
    }
  }
  const off_t nCut = nEnd - static_cast<off_t>(nWritten - nWhole);
  if (nCut != nEnd && ftruncate(nFd, nCut) == 0) {
    // A regular file's offset is set to where it now ends: nothing there can fail.
    [[maybe_unused]] const off_t nAt = lseek(nFd, nCut, SEEK_SET);
  }
}

// Writes all of `strBytes` to `nFd`, waiting as long as it takes. Returns 0, or the errno value
// of the write that failed; a regular file is left with whole records only.
int WriteWhole(int nFd, const std::string& strBytes) {
  std::size_t nDone = 0;
  const int nError = WriteFrom(nFd, strBytes, nDone);
  if (nError != 0) {
    TakeBackPartRecord(nFd, strBytes, nDone);
  }
  return nError;
}

// The pages of a pipe a write of `nBytes` takes at most: the kernel fills a new page for each
// page's worth, after putting what is left over in the last page when it fits there.
std::size_t PagesOf(std::size_t nBytes) {
  static const auto nPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (nBytes + nPage - 1) / nPage;
}

// One write made by `write` of what `strBytes` holds, which must not wait: what went is taken off
// them, and counted in `nWent`.
template <class Write>
IFeedSink::Now WriteOnce(const Write& write, std::string& strBytes, int& nError,
                         std::size_t& nWent) {
  for (;;) {
    const ssize_t n = write(strBytes);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return IFeedSink::Now::kQueue;
    }
    if (n <= 0) {
      nError = n < 0 ? errno : EIO;
      return IFeedSink::Now::kDone;
    }
    nWent = static_cast<std::size_t>(n);
    strBytes.erase(0, nWent);
    return strBytes.empty() ? IFeedSink::Now::kDone : IFeedSink::Now::kQueue;
  }
}

// A regular file, a terminal, a character device: written at once when it polls writable and
// the bytes fit in PIPE_BUF, else by the writing thread.
class CFileSink final : public IFeedSink {
 public:
  CFileSink(int nFd, std::string strName)
      : m_nFd(nFd), m_strName(std::move(strName)), m_bTerminal(isatty(nFd) == 1) {}

  const std::string& Name() const override { return m_strName; }
  int Fd() const override { return m_nFd; }
  bool Terminal() const override { return m_bTerminal; }
  Now WriteNow(std::string& strBytes, int& nError) override {
    pollfd writable{m_nFd, POLLOUT, 0};
    if (strBytes.size() > PIPE_BUF || poll(&writable, 1, 0) != 1 ||
        (writable.revents & POLLOUT) == 0) {
      return Now::kQueue;
    }
    // All of it, or a failure that leaves no part of a record in a file.
    nError = WriteWhole(m_nFd, strBytes);
    strBytes.clear();
    return Now::kDone;
  }
  int WriteAll(const std::string& strBytes, const Pause&) override {
    return WriteWhole(m_nFd, strBytes);
  }

 private:
  const int m_nFd;
  const std::string m_strName;
  const bool m_bTerminal;
};

// A socket (a stream the service manager connected, say): what it takes without waiting goes at
// once.
class CSocketSink final : public IFeedSink {
 public:
  CSocketSink(int nFd, std::string strName) : m_nFd(nFd), m_strName(std::move(strName)) {}

  const std::string& Name() const override { return m_strName; }
  int Fd() const override { return m_nFd; }
  Now WriteNow(std::string& strBytes, int& nError) override {
    std::size_t nWent = 0;
    return WriteOnce(
        [this](const std::string& strLeft) {
          return send(m_nFd, strLeft.data(), strLeft.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        },
        strBytes, nError, nWent);
  }
  int WriteAll(const std::string& strBytes, const Pause&) override {
    return WriteWhole(m_nFd, strBytes);
  }

 private:
  const int m_nFd;
  const std::string m_strName;
};

// A pipe holds as many writes as it has pages (slots), however few bytes each carries: a record
// of 5,000 bytes may take two pages, and a pipe of 1 MiB fills with 860 KB. What it has room for
// is told from the writes made to it whose bytes are not all read yet (the kernel says how many
// bytes are unread), each counted for the pages it may take. Written without waiting through the
// pipe opened again for this process alone: a write that would wait says so instead, and the
// blocking flag of the description others share stays as it is.
class CPipeSink final : public IFeedSink {
 public:
  CPipeSink(int nFd, std::string strName) : m_nFd(nFd), m_strName(std::move(strName)) {}
  ~CPipeSink() override {
    if (m_nDirectFd >= 0) {
      close(m_nDirectFd);
    }
  }
  CPipeSink(const CPipeSink&) = delete;
  CPipeSink& operator=(const CPipeSink&) = delete;

  const std::string& Name() const override { return m_strName; }
  int Fd() const override { return m_nFd; }
  void WillQueue() override {
    if (m_nDirectFd >= 0) {
      return;
    }
    const std::string strFd = "/proc/self/fd/" + std::to_string(m_nFd);
    m_nDirectFd = open(strFd.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int nCapacity = m_nDirectFd >= 0 ? fcntl(m_nDirectFd, F_GETPIPE_SZ) : 0;
    m_nPipePages = nCapacity > 0 ? PagesOf(static_cast<std::size_t>(nCapacity)) : 0;
  }
  Now WriteNow(std::string& strBytes, int& nError) override {
    if (m_nDirectFd < 0) {  // not opened again: as a file is
      return CFileSink(m_nFd, m_strName).WriteNow(strBytes, nError);
    }
    if (!Takes(strBytes.size())) {
      return Now::kQueue;
    }
    std::size_t nWent = 0;
    const Now eNow = WriteOnce(
        [this](const std::string& strLeft) {
          return write(m_nDirectFd, strLeft.data(), strLeft.size());
        },
        strBytes, nError, nWent);
    Wrote(nWent);
    return eNow;
  }
  // A record larger than the pipe makes it grow to hold it where the system allows; one still
  // larger is taken once the pipe is empty, and only then may a reader that stops reading leave
  // it in part.
  bool Takes(std::size_t nBytes) override {
    int nUnread = 0;
    if (m_nDirectFd < 0 || m_nPipePages == 0 || ioctl(m_nDirectFd, FIONREAD, &nUnread) != 0 ||
        nUnread < 0) {
      return true;  // nothing to go by: written as it comes
    }
    const std::size_t nHeld = PagesHeld(static_cast<std::size_t>(nUnread));
    const std::size_t nNeeded = PagesOf(nBytes);
    if (nHeld + nNeeded <= m_nPipePages) {
      return true;
    }
    if (nNeeded > m_nPipePages) {
      static const auto nPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
      const std::size_t nWanted = (nNeeded + 1) * nPage;
      if (nWanted <= INT_MAX && fcntl(m_nDirectFd, F_SETPIPE_SZ, static_cast<int>(nWanted)) > 0) {
        m_nPipePages = static_cast<std::size_t>(fcntl(m_nDirectFd, F_GETPIPE_SZ)) / nPage;
      }
      return nHeld + nNeeded <= m_nPipePages || (nNeeded > m_nPipePages && nUnread == 0);
    }
    return false;
  }
  void Wrote(std::size_t nBytes) override {
    if (m_nDirectFd >= 0 && nBytes > 0) {
      m_writes.push_back(nBytes);
      m_nWritten += nBytes;
      m_nHeld += PagesOf(nBytes);
    }
  }
  int WriteAll(const std::string& strBytes, const Pause&) override {
    return WriteWhole(m_nFd, strBytes);
  }

 private:
  // The pages of the pipe that may be in use, given `nUnread` bytes unread: the writes of ours
  // that are not all read yet, and for bytes of another writer's, as many as they may take.
  std::size_t PagesHeld(std::size_t nUnread) {
    while (!m_writes.empty() && m_nWritten - m_writes.front() >= nUnread) {
      m_nWritten -= m_writes.front();
      m_nHeld -= PagesOf(m_writes.front());
      m_writes.pop_front();
    }
    return m_nHeld + (nUnread > m_nWritten ? PagesOf(nUnread - m_nWritten) + 1 : 0);
  }

  const int m_nFd;
  const std::string m_strName;
  int m_nDirectFd = -1;
  std::size_t m_nPipePages = 0;      // of that pipe
  std::deque<std::size_t> m_writes;  // oldest first
  std::size_t m_nWritten = 0;        // their bytes
  std::size_t m_nHeld = 0;           // their pages
};

}  // namespace

std::unique_ptr<IFeedSink> MakeStreamSink(int nFd, std::string strName) {
  if (strName.empty()) {
    strName = nFd == STDOUT_FILENO ? "standard output" : "fd:" + std::to_string(nFd);
  }
  struct stat info {};
  const bool bKnown = fstat(nFd, &info) == 0;
  if (bKnown && S_ISFIFO(info.st_mode)) {
    return std::make_unique<CPipeSink>(nFd, std::move(strName));
  }
  if (bKnown && S_ISSOCK(info.st_mode)) {
    return std::make_unique<CSocketSink>(nFd, std::move(strName));
  }
  return std::make_unique<CFileSink>(nFd, std::move(strName));
}

}  // namespace vulfix_scan
