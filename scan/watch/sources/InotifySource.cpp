#include "watch/sources/InotifySource.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "watch/sources/EventPump.h"

namespace vulfix_scan {

namespace {

// Every directory is watched for its own removal too, which matters for a root only: one mask
// for all, since a second watch on the same directory would replace it.
constexpr std::uint32_t kDirectoryEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                           IN_CREATE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_ONLYDIR;

class CInotifySource final : public IEventSource {
 public:
  // Takes `nFd`, the inotify descriptor. `nEvents`: what each directory's watch reports
  // (kDirectoryEvents, and IN_MODIFY).
  CInotifySource(int nFd, std::uint32_t nEvents) : m_nFd(nFd), m_nEvents(nEvents) {}
  ~CInotifySource() override {
    m_pPump.reset();  // its thread reads the descriptor
    close(m_nFd);
  }

  // Starts the pump the events are read through; with `bReadAhead`, a thread of its own takes
  // them off the kernel's queue as they come, so that it does not overflow while a walk runs.
  Status StartPump(bool bReadAhead) {
    CEventPump::Settings settings;
    settings.nFd = m_nFd;
    settings.bThread = bReadAhead;
    return CEventPump::Make(std::move(settings), m_pPump);
  }

  CInotifySource(const CInotifySource&) = delete;
  CInotifySource& operator=(const CInotifySource&) = delete;

  const char* Name() const override { return "inotify"; }
  WatchLimit Limit() const override { return kInotifyWatches; }
  // Readable while the kernel's queue holds events or the pump has taken some off it.
  int Fd() const override { return m_pPump->Fd(); }

  // By the descriptor: what is watched is the directory the walk reads, whatever its path
  // leads to by now.
  Status Watch(int nFd, const std::string& strPath, bool, int& nWatch) override {
    char szFd[32];
    std::snprintf(szFd, sizeof szFd, "/proc/self/fd/%d", nFd);
    nWatch = inotify_add_watch(m_nFd, szFd, m_nEvents);
    if (nWatch < 0 && errno == ENOENT) {  // no /proc: by its path, then
      nWatch = inotify_add_watch(m_nFd, strPath.c_str(), m_nEvents);
    }
    return nWatch >= 0 ? Status() : Status::FromErrno(errno);
  }

  int WatchOf(const std::string& strPath) override {
    return inotify_add_watch(m_nFd, strPath.c_str(), m_nEvents);
  }

  // A watch the kernel dropped already (its directory gone) is no failure.
  void Unwatch(int nWatch) override {
    if (inotify_rm_watch(m_nFd, nWatch) != 0 && errno != EINVAL && m_failure.Ok()) {
      m_failure = Status::FromErrno(errno, "cannot remove a watch");
    }
  }

  Status TakeFailure() override {
    Status failure = m_pPump->TakeFailure();
    if (failure.Ok()) {
      std::swap(failure, m_failure);
    }
    return failure;
  }

  bool Read(const std::function<void(const FileEvent&)>& each) override {
    switch (m_pPump->Take(m_vecBuffer)) {
      case CEventPump::Took::kNothing:
        return false;
      case CEventPump::Took::kOverflow:  // dropped while the queue was full: a walk finds them
        each({FileEvent::Kind::kOverflow, -1, "", false, {}});
        return true;
      case CEventPump::Took::kBuffer:
        break;
    }
    // A read takes whole events only; each is copied out of the buffer before it is looked at.
    alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
    const std::size_t nBytes = m_vecBuffer.size();
    for (std::size_t nAt = 0; nBytes - nAt >= sizeof(inotify_event);) {
      inotify_event header{};
      std::memcpy(&header, m_vecBuffer.data() + nAt, sizeof header);
      const std::size_t nLength = sizeof(inotify_event) + header.len;
      if (header.len > NAME_MAX + 1 || nLength > nBytes - nAt) {
        break;
      }
      std::memcpy(event, m_vecBuffer.data() + nAt, nLength);
      nAt += nLength;
      Translate(*reinterpret_cast<const inotify_event*>(event), each);
    }
    return true;
  }

 private:
  static void Translate(const inotify_event& event,
                        const std::function<void(const FileEvent&)>& each) {
    FileEvent out{FileEvent::Kind::kOverflow,
                  event.wd,
                  event.len > 0 ? event.name : "",
                  (event.mask & IN_ISDIR) != 0,
                  {}};
    const std::uint32_t nMask = event.mask;
    if ((nMask & IN_Q_OVERFLOW) != 0) {
      out.nWatch = -1;
    } else if ((nMask & IN_IGNORED) != 0) {
      out.eKind = FileEvent::Kind::kDropped;
    } else if ((nMask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      out.eKind = FileEvent::Kind::kGone;
    } else if ((nMask & IN_CLOSE_WRITE) != 0) {
      out.eKind = FileEvent::Kind::kWritten;
    } else if ((nMask & IN_MOVED_TO) != 0) {
      out.eKind = FileEvent::Kind::kMovedTo;
    } else if ((nMask & IN_MOVED_FROM) != 0) {
      out.eKind = FileEvent::Kind::kMovedFrom;
    } else if ((nMask & IN_CREATE) != 0) {
      out.eKind = FileEvent::Kind::kMade;
    } else if ((nMask & IN_DELETE) != 0) {
      out.eKind = FileEvent::Kind::kRemoved;
    } else if ((nMask & (IN_ATTRIB | IN_MODIFY)) != 0) {
      out.eKind = FileEvent::Kind::kChanged;
    } else {
      return;
    }
    each(out);
  }

  const int m_nFd;
  const std::uint32_t m_nEvents;
  std::unique_ptr<CEventPump> m_pPump;
  std::vector<char> m_vecBuffer;  // the events Read() takes from the pump, kept for its capacity
  Status m_failure;               // of Unwatch(), until told
};

}  // namespace

SourceStart MakeInotifySource(bool bContent, bool bReadAhead) {
  SourceStart start;
  const int nFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (nFd < 0) {
    start.status = Status::FromErrno(errno);
    return start;
  }
  auto pSource =
      std::make_unique<CInotifySource>(nFd, kDirectoryEvents | (bContent ? IN_MODIFY : 0u));
  if (const Status pumped = pSource->StartPump(bReadAhead); !pumped.Ok()) {
    start.status = pumped;
    return start;
  }
  start.pSource = std::move(pSource);
  return start;
}

}  // namespace vulfix_scan
