#include "report/Output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <utility>

#include "ThreadSafety.h"
#include "report/Journal.h"
#include "report/Messages.h"

namespace vulfix_scan {

namespace {

constexpr std::size_t kFlushAt = 1u << 16;
// Writes all of `strBytes` to `nFd`, waiting as long as it takes. Returns 0, or the errno value
// of the write that failed.
int WriteAll(int nFd, const std::string& strBytes) {
  std::size_t nDone = 0;
  while (nDone < strBytes.size()) {
    const ssize_t n = write(nFd, strBytes.data() + nDone, strBytes.size() - nDone);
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

// How long Drain() waits on a reader that takes nothing.
constexpr auto kDrainIdle = std::chrono::milliseconds(15);
// How often a Flush() waiting for room in a full queue asks whether to give up.
constexpr auto kAskEvery = std::chrono::milliseconds(10);
const char kMarkOn[] = "\033[1;31m";
const char kMarkOff[] = "\033[0m";

}  // namespace

// What COutput and its writing thread share. The thread holds it too, so that it can be left
// blocked in a write while the output is destroyed at the process's end.
struct COutput::Queue {
  ~Queue() {
    if (nDirectFd >= 0) {
      close(nDirectFd);
    }
  }

  CMutex mutex;
  std::condition_variable data;  // chunks queued, or closed
  std::condition_variable room;  // bytes written, or the thread stopped
  std::deque<std::string> chunks VULFIX_GUARDED_BY(mutex);
  std::size_t nQueued VULFIX_GUARDED_BY(mutex) = 0;  // bytes in chunks and in the write under way
  bool bClosed VULFIX_GUARDED_BY(mutex) = false;     // no more chunks come
  bool bGivenUp VULFIX_GUARDED_BY(mutex) = false;    // nothing more is queued, only counted
  std::atomic<std::size_t> nDropped{0};
  std::atomic<int> nError{0};
  std::size_t nMax = 0;
  std::function<bool()> stopAsked;
  int nFd = -1;
  bool bSocket = false;   // written with send(MSG_DONTWAIT)
  bool bJournal = false;  // each chunk one entry of the journal (Framing::kJournal)
  // A pipe opened again for this process alone, without blocking: a write that would wait says
  // so instead, and the blocking flag of the description others share stays as it is.
  int nDirectFd = -1;

  // Writes `strBytes` at once, on the caller's thread, when nothing waits before them and as far
  // as that cannot block: a pipe takes what it has room for, a socket what it takes without
  // waiting, anything else (a file, a terminal) all of it when it polls writable and it fits in
  // PIPE_BUF. What was written is taken off `strBytes`. Returns true when nothing is left to
  // queue (all written, or a write failed).
  bool TryWriteNow(std::string& strBytes) VULFIX_REQUIRES(mutex) {
    if (!chunks.empty() || nQueued != 0) {
      return false;
    }
    if (bJournal) {
      const int nFailed = SendJournalEntry(nFd, strBytes, false);
      if (nFailed == EAGAIN || nFailed == EWOULDBLOCK) {
        return false;
      }
      if (nFailed != 0) {
        nError.store(nFailed);
        bGivenUp = true;
      }
      strBytes.clear();
      return true;
    }
    if (nDirectFd < 0 && !bSocket) {
      pollfd writable{nFd, POLLOUT, 0};
      if (strBytes.size() > PIPE_BUF || poll(&writable, 1, 0) != 1 ||
          (writable.revents & POLLOUT) == 0) {
        return false;
      }
    }
    for (;;) {
      const ssize_t n = bSocket          ? send(nFd, strBytes.data(), strBytes.size(), MSG_DONTWAIT)
                        : nDirectFd >= 0 ? write(nDirectFd, strBytes.data(), strBytes.size())
                                         : write(nFd, strBytes.data(), strBytes.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
      }
      if (n <= 0) {
        nError.store(n < 0 ? errno : EIO);
        bGivenUp = true;
        return true;
      }
      strBytes.erase(0, static_cast<std::size_t>(n));
      return strBytes.empty();
    }
  }

  // The writing thread: chunk after chunk, until closed and empty or a write fails.
  void Write() {
    for (;;) {
      std::string strChunk;
      {
        CMutexLock lock(mutex);
        while (chunks.empty() && !bClosed) {
          lock.Wait(data);
        }
        if (chunks.empty()) {
          return;
        }
        strChunk = std::move(chunks.front());
        chunks.pop_front();
      }
      if (const int nFailed =
              bJournal ? SendJournalEntry(nFd, strChunk, true) : WriteAll(nFd, strChunk);
          nFailed != 0) {
        nError.store(nFailed);
      }
      CMutexLock lock(mutex);
      nQueued -= strChunk.size();
      room.notify_all();
      if (nError.load() != 0) {
        bGivenUp = true;  // the write error is told, not the records behind it
        for (const std::string& strLeft : chunks) {
          nQueued -= strLeft.size();
        }
        chunks.clear();
        return;
      }
    }
  }
};

COutput::COutput(int nFd, bool bFlushEachRecord, Framing eFraming)
    : m_nFd(nFd),
      m_bFlushEachRecord(bFlushEachRecord || eFraming == Framing::kJournal),
      m_eFraming(eFraming),
      m_bTerminal(eFraming == Framing::kStream && isatty(nFd) == 1) {}

COutput::~COutput() {
  Flush();
  if (m_pQueue != nullptr) {
    Drain(std::chrono::milliseconds(0));
  }
}

int COutput::Error() const {
  const int nError = m_nError.load(std::memory_order_relaxed);
  return nError != 0 ? nError : m_pQueue != nullptr ? m_pQueue->nError.load() : 0;
}

void COutput::WriteFromThread(std::size_t nMaxQueued, std::function<bool()> stopAsked) {
  auto pQueue = std::make_shared<Queue>();
  pQueue->nMax = nMaxQueued;
  pQueue->stopAsked = std::move(stopAsked);
  pQueue->nFd = m_nFd;
  struct stat info {};
  const bool bKnown = fstat(m_nFd, &info) == 0;
  pQueue->bJournal = m_eFraming == Framing::kJournal;
  pQueue->bSocket = bKnown && S_ISSOCK(info.st_mode);
  if (bKnown && S_ISFIFO(info.st_mode) && !pQueue->bJournal) {
    const std::string strFd = "/proc/self/fd/" + std::to_string(m_nFd);
    pQueue->nDirectFd = open(strFd.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  std::thread([pQueue] { pQueue->Write(); }).detach();
  m_pQueue = std::move(pQueue);
}

bool COutput::Enqueue() {
  Queue& queue = *m_pQueue;
  CMutexLock lock(queue.mutex);
  // Most often the reader keeps up: the bytes are written here, without waking the thread.
  if (!queue.bGivenUp && queue.TryWriteNow(m_strBuffer)) {
    m_strBuffer.clear();
    return !Failed();
  }
  const std::size_t nBytes = m_strBuffer.size();
  // A record larger than the whole queue still goes, once the queue is empty.
  while (!queue.bGivenUp && queue.nQueued > 0 && queue.nQueued + nBytes > queue.nMax) {
    lock.WaitFor(queue.room, kAskEvery);
    if (queue.nQueued > 0 && queue.nQueued + nBytes > queue.nMax && queue.stopAsked != nullptr &&
        queue.stopAsked()) {
      queue.bGivenUp = true;
    }
  }
  if (queue.bGivenUp) {
    queue.nDropped += nBytes;
  } else {
    queue.nQueued += nBytes;
    queue.chunks.push_back(std::move(m_strBuffer));
    queue.data.notify_one();
  }
  m_strBuffer.clear();
  return !Failed();
}

void COutput::Drain(std::chrono::milliseconds limit) {
  Flush();
  Queue& queue = *m_pQueue;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  CMutexLock lock(queue.mutex);
  queue.bClosed = true;
  queue.data.notify_one();
  // A reader that takes nothing for a while has stopped: it is not waited for to the end.
  std::size_t nLastQueued = queue.nQueued;
  Clock::time_point lastProgress = Clock::now();
  while (queue.nQueued > 0 && !queue.bGivenUp) {
    const Clock::time_point now = Clock::now();
    if (queue.nQueued != nLastQueued) {
      nLastQueued = queue.nQueued;
      lastProgress = now;
    }
    const Clock::time_point until = std::min(deadline, lastProgress + kDrainIdle);
    if (now >= until) {
      break;
    }
    lock.WaitFor(queue.room, std::min<Clock::duration>(kAskEvery, until - now));
  }
  if (queue.nQueued == 0) {
    return;
  }
  // The chunk under way is the thread's; the ones behind it go.
  queue.bGivenUp = true;
  for (const std::string& strLeft : queue.chunks) {
    queue.nDropped += strLeft.size();
    queue.nQueued -= strLeft.size();
  }
  queue.chunks.clear();
  queue.nDropped += queue.nQueued;
}

std::size_t COutput::Dropped() const {
  return m_pQueue != nullptr ? m_pQueue->nDropped.load() : 0;
}

bool COutput::EndRecord() {
  if (m_bFlushEachRecord || m_strBuffer.size() >= kFlushAt) {
    return Flush();
  }
  return !Failed();
}

bool COutput::Flush() {
  if (Failed()) {
    m_strBuffer.clear();
    return false;
  }
  if (m_bTerminal && !m_strBuffer.empty()) {
    CProgress::ClearActive();
  }
  if (m_pQueue != nullptr) {
    return m_strBuffer.empty() || Enqueue();
  }
  if (m_eFraming == Framing::kJournal && m_strBuffer.empty()) {
    return !Failed();  // an empty datagram is no entry
  }
  const int nError = m_eFraming == Framing::kJournal ? SendJournalEntry(m_nFd, m_strBuffer, true)
                                                     : WriteAll(m_nFd, m_strBuffer);
  if (nError != 0) {
    m_nError.store(nError, std::memory_order_relaxed);
  }
  m_strBuffer.clear();
  return !Failed();
}

void AppendEscapedMarked(std::string& out, std::string_view text, std::size_t nMark,
                         std::size_t nMarkLength) {
  if (nMarkLength == 0 || nMark >= text.size()) {
    AppendEscaped(out, text);
    return;
  }
  AppendEscaped(out, text.substr(0, nMark));
  out += kMarkOn;
  AppendEscaped(out, text.substr(nMark, nMarkLength));
  out += kMarkOff;
  AppendEscaped(out, text.substr(nMark + nMarkLength));
}

namespace {

const char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char byte) {
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t n = 0; n < text.size(); ++n) {
    const char c = text[n];
    const auto byte = static_cast<unsigned char>(c);
    // A C1 control (U+0080 to U+009F, C2 80 to C2 9F in UTF-8) drives a terminal as the C0
    // ones do (U+009B begins a control sequence): both its bytes are escaped.
    if (byte == 0xC2 && n + 1 < text.size() &&
        (static_cast<unsigned char>(text[n + 1]) & 0xE0) == 0x80) {
      out += "\\xc2\\x";
      AppendHexByte(out, static_cast<unsigned char>(text[++n]));
      continue;
    }
    if (byte >= 0x20 && byte != 0x7F && c != '\\') {
      out += c;
      continue;
    }
    out += '\\';
    switch (c) {
      case '\t':
        out += 't';
        break;
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += 'x';
        AppendHexByte(out, byte);
    }
  }
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const pEnd = p + text.size();
  while (p < pEnd) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t nLength;
    std::uint32_t nMin;
    std::uint32_t nCode;
    if ((lead & 0xE0) == 0xC0) {
      nLength = 2, nMin = 0x80, nCode = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      nLength = 3, nMin = 0x800, nCode = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      nLength = 4, nMin = 0x10000, nCode = lead & 0x07u;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(pEnd - p) < nLength) {
      return false;
    }
    for (std::size_t i = 1; i < nLength; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        return false;
      }
      nCode = (nCode << 6) | (p[i] & 0x3Fu);
    }
    if (nCode < nMin || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) {
      return false;
    }
    p += nLength;
  }
  return true;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t n = 0; n < text.size(); ++n) {
    const char c = text[n];
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          AppendHexByte(out, byte);
        } else if (byte == 0xC2 && n + 1 < text.size() &&
                   (static_cast<unsigned char>(text[n + 1]) & 0xE0) == 0x80) {
          // A C1 control, U+0080 to U+009F: readers that split lines on U+0085 (NEL) or take
          // U+009B for a terminal's control sequence see it escaped.
          out += "\\u00";
          AppendHexByte(out, static_cast<unsigned char>(text[++n]));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void AppendBase64(std::string& out, std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t nLeft = bytes.size() - i;
  if (nLeft == 0) {
    return;
  }
  std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (nLeft == 2) {
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  }
  out += kAlphabet[n >> 18];
  out += kAlphabet[(n >> 12) & 63];
  out += nLeft == 2 ? kAlphabet[(n >> 6) & 63] : '=';
  out += '=';
}

void AppendJsonField(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  if (IsValidUtf8(value)) {
    out += "\":";
    AppendJsonString(out, value);
  } else {
    out += "_base64\":\"";
    AppendBase64(out, value);
    out += '"';
  }
}

void AppendJsonRecord(std::string& out, std::string_view path, std::string_view rule) {
  out += '{';
  AppendJsonField(out, "path", path);
  out += ',';
  AppendJsonField(out, "rule", rule);
  out += "}\n";
}

}  // namespace vulfix_scan
