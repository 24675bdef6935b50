#include "watch/sources/InotifySource.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace vulfix_scan {

namespace {

// Every directory is watched for its own removal too, which matters for a root only: one mask
// for all, since a second watch on the same directory would replace it.
constexpr std::uint32_t kDirectoryEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                           IN_CREATE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_ONLYDIR;

class CInotifySource final : public IEventSource {
 public:
  // `nEvents`: what each directory's watch reports (kDirectoryEvents, and IN_MODIFY).
  CInotifySource(int nFd, std::uint32_t nEvents) : m_nFd(nFd), m_nEvents(nEvents) {}
  ~CInotifySource() override { close(m_nFd); }

  CInotifySource(const CInotifySource&) = delete;
  CInotifySource& operator=(const CInotifySource&) = delete;

  const char* Name() const override { return "inotify"; }
  int Fd() const override { return m_nFd; }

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

  void Unwatch(int nWatch) override { inotify_rm_watch(m_nFd, nWatch); }

  bool Read(const std::function<void(const FileEvent&)>& each) override {
    alignas(inotify_event) char buffer[1 << 16];
    const ssize_t nRead = read(m_nFd, buffer, sizeof buffer);
    for (ssize_t nAt = 0; nAt < nRead;) {
      const auto* pEvent = reinterpret_cast<const inotify_event*>(buffer + nAt);
      nAt += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
      Translate(*pEvent, each);
    }
    return nRead > 0;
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
};

}  // namespace

SourceStart MakeInotifySource(bool bContent) {
  SourceStart start;
  const int nFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (nFd < 0) {
    start.status = Status::FromErrno(errno);
    return start;
  }
  start.pSource =
      std::make_unique<CInotifySource>(nFd, kDirectoryEvents | (bContent ? IN_MODIFY : 0u));
  return start;
}

}  // namespace vulfix_scan
