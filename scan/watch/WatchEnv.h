// What the watch takes from the system besides the tree itself: the clock it settles paths by,
// and the source it learns of changes from. main hands the watch the system's; a test hands it
// one of its own (a clock it moves, a source it scripts).
#ifndef MORVILVULFIX_SCAN_WATCH_WATCHENV_H_
#define MORVILVULFIX_SCAN_WATCH_WATCHENV_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// What the watch needs of its event source.
struct SourceRequest {
  std::vector<std::string> vecRoots;  // the directories given, as walked
  WatchSource eWith = WatchSource::kAuto;
  bool bOneFileSystem = false;  // -x: the file systems mounted below a root are not watched
  bool bWriters = false;        // the events of files written tell who wrote them, where known
  bool bContent = false;        // -t e: every write and truncation is told (kChanged)
};

// The source a request was met with: SourceStart's, its status saying (in words for
// "vulfix-scan: WHY") why there is none, and with a source, why the one preferred was passed
// over (fanotify, with --watch-with=auto), or ok.
struct SourceChoice : SourceStart {
  Status fellBack;
};

class IWatchEnv {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~IWatchEnv() = default;

  // The time now on the watch's clock, which only ever moves forward. Any thread.
  virtual Clock::time_point Now() = 0;
  // The event source for `request`, made before the first walk, on the watch's thread.
  virtual SourceChoice OpenSource(const SourceRequest& request) = 0;
};

// The system's: the steady clock, and fanotify or inotify as --watch-with asks (auto: fanotify
// where it is allowed for every root's file system, else inotify).
class CSystemWatchEnv final : public IWatchEnv {
 public:
  // `bReadAhead`: the source's events are taken off the kernel's queue as they come, by a thread
  // of its own (an EventPump), so that a walk of a large tree does not make it overflow; without,
  // a loop that is busy lets the queue fill.
  explicit CSystemWatchEnv(bool bReadAhead = true) : m_bReadAhead(bReadAhead) {}

  Clock::time_point Now() override { return Clock::now(); }
  SourceChoice OpenSource(const SourceRequest& request) override;

 private:
  bool m_bReadAhead;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_WATCHENV_H_
