// vulfix-scan with an event source the tests can hold back, to make the kernel's queue overflow
// or a walk stop where they want it to. Otherwise the program as built:
//   VULFIX_SCAN_TEST_HOLD_EVENTS=FILE  while FILE exists, no event is read (and fanotify's are
//                                      not read ahead either: they wait in the kernel's queue)
//   VULFIX_SCAN_TEST_HOLD_WALK=FILE    while FILE exists, a walk waits after it watched each
//                                      directory, until SIGINT or SIGTERM comes
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <ovkhost/OvkHost.h>  // this executable supplies the ovk facilities to the plug-in

#include "Program.h"
#include "watch/WatchEnv.h"

namespace {

using vulfix_scan::FileEvent;
using vulfix_scan::IEventSource;

std::string FromEnvironment(const char* pszName) {
  const char* pszValue = std::getenv(pszName);
  return pszValue != nullptr ? pszValue : "";
}

bool Exists(const std::string& strPath) {
  return !strPath.empty() && access(strPath.c_str(), F_OK) == 0;
}

// The system's source, with the holds above.
class CHoldingSource final : public IEventSource {
 public:
  CHoldingSource(std::unique_ptr<IEventSource> pInner, std::string strHoldEvents,
                 std::string strHoldWalk)
      : m_pInner(std::move(pInner)),
        m_strHoldEvents(std::move(strHoldEvents)),
        m_strHoldWalk(std::move(strHoldWalk)) {
    if (!m_strHoldEvents.empty()) {
      // Tells the loop, which polls it in place of the source while the hold lasts, that the
      // hold's folder changed: the hold may be over.
      m_nHoldChanged = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      const std::string strFolder = std::filesystem::path(m_strHoldEvents).parent_path().string();
      inotify_add_watch(m_nHoldChanged, strFolder.c_str(), IN_DELETE | IN_MOVED_FROM | IN_CREATE);
    }
    // Polled, never read, so that the watch still reads the signal itself. The watch blocks
    // both before it opens its source.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    m_nEnding = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~CHoldingSource() override {
    for (const int nFd : {m_nHoldChanged, m_nEnding}) {
      if (nFd >= 0) {
        close(nFd);
      }
    }
  }

  CHoldingSource(const CHoldingSource&) = delete;
  CHoldingSource& operator=(const CHoldingSource&) = delete;

  const char* Name() const override { return m_pInner->Name(); }
  int Fd() const override { return EventsHeld() ? m_nHoldChanged : m_pInner->Fd(); }
  bool WatchesTrees() const override { return m_pInner->WatchesTrees(); }
  vulfix_scan::WatchLimit Limit() const override { return m_pInner->Limit(); }
  vulfix_scan::Status Watch(int nFd, const std::string& strPath, bool bRoot, int& nWatch) override {
    return m_pInner->Watch(nFd, strPath, bRoot, nWatch);
  }
  int WatchOf(const std::string& strPath) override { return m_pInner->WatchOf(strPath); }
  void Unwatch(int nWatch) override { m_pInner->Unwatch(nWatch); }
  vulfix_scan::Status Mounted(int nFd) override { return m_pInner->Mounted(nFd); }
  vulfix_scan::Status TakeFailure() override { return m_pInner->TakeFailure(); }

  void Entered(int nFd) override {
    m_pInner->Entered(nFd);
    // Several walking threads may wait here at once: each looks again every few milliseconds.
    while (Exists(m_strHoldWalk)) {
      pollfd ending{m_nEnding, POLLIN, 0};
      if (poll(&ending, 1, 10) > 0) {
        break;  // the watch reads it as the walk goes on
      }
    }
  }

  bool Read(const std::function<void(const FileEvent&)>& each) override {
    if (m_nHoldChanged >= 0) {
      alignas(inotify_event) char buffer[4096];
      while (read(m_nHoldChanged, buffer, sizeof buffer) > 0) {
      }
    }
    return !EventsHeld() && m_pInner->Read(each);
  }

 private:
  bool EventsHeld() const { return Exists(m_strHoldEvents); }

  std::unique_ptr<IEventSource> m_pInner;
  const std::string m_strHoldEvents;
  const std::string m_strHoldWalk;
  int m_nHoldChanged = -1;
  int m_nEnding = -1;
};

class CHoldingEnv final : public vulfix_scan::IWatchEnv {
 public:
  CHoldingEnv()
      : m_strHoldEvents(FromEnvironment("VULFIX_SCAN_TEST_HOLD_EVENTS")),
        m_strHoldWalk(FromEnvironment("VULFIX_SCAN_TEST_HOLD_WALK")),
        m_system(m_strHoldEvents.empty()) {}

  Clock::time_point Now() override { return m_system.Now(); }
  vulfix_scan::SourceChoice OpenSource(const vulfix_scan::SourceRequest& request) override {
    vulfix_scan::SourceChoice choice = m_system.OpenSource(request);
    if (choice.pSource != nullptr) {
      choice.pSource = std::make_unique<CHoldingSource>(std::move(choice.pSource), m_strHoldEvents,
                                                        m_strHoldWalk);
    }
    return choice;
  }

 private:
  const std::string m_strHoldEvents;
  const std::string m_strHoldWalk;
  vulfix_scan::CSystemWatchEnv m_system;
};

}  // namespace

int main(int argc, char** argv) {
  CHoldingEnv watchEnv;
  return vulfix_scan::RunProgram(argc, argv, watchEnv);
}
