// What a walk the loop makes (the first, of everything after lost events, of a directory made or
// moved in, of a mount) asks of the watch, from the walk's threads: whether to stop, a watch on
// each directory it enters, what it found for the settler, what it could not read.
#ifndef MORVILVULFIX_SCAN_WATCH_LOOPWALKHOST_H_
#define MORVILVULFIX_SCAN_WATCH_LOOPWALKHOST_H_

#include <cstddef>
#include <string>

#include "watch/DirectoryWatches.h"
#include "watch/ServiceNotify.h"
#include "watch/Settler.h"
#include "watch/Signals.h"
#include "watch/TreeView.h"
#include "watch/Unreadable.h"
#include "watch/WalkVisitor.h"

namespace vulfix_scan {

// Any thread: it holds only what is safe from the walk's threads at once, and nothing of the
// loop's own (a file found goes to CAppeared, which the loop hands to its settler).
class CLoopWalkHost final : public IWalkHost {
 public:
  // `bFollow`: -L, whose links lead to directories a source that sees trees watches too.
  // `view`: what the watch knows of the tree, told of every entry found.
  CLoopWalkHost(CSignals& signals, CDirectoryWatches& watches, CServiceNotifier& notify,
                CAppeared& appeared, CUnreadable& unreadable, CTreeView& view, bool bFollow)
      : m_signals(signals),
        m_watches(watches),
        m_notify(notify),
        m_appeared(appeared),
        m_unreadable(unreadable),
        m_view(view),
        m_bFollow(bFollow) {}

  bool StopAsked() override { return m_signals.StopAsked(); }
  bool StopSeen() const override { return m_signals.StopSeen(); }
  void Entered(const std::string& strPath, int nFd, std::size_t nRoot, long long nDepth,
               bool bWatch) override;
  void Appeared(const std::string& strPath, unsigned char nType, std::size_t nRoot) override;
  void Found(const std::string& strPaths) override { m_view.FoundAll(strPaths); }
  void Warn(const std::string& strPath, const Status& why) override {
    m_unreadable.Warn(strPath, why);
  }
  void Starved(const std::string& strPath, int nErrno) override {
    m_unreadable.Starved(strPath, nErrno);
  }

 private:
  CSignals& m_signals;
  CDirectoryWatches& m_watches;
  CServiceNotifier& m_notify;
  CAppeared& m_appeared;
  CUnreadable& m_unreadable;
  CTreeView& m_view;
  const bool m_bFollow;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_LOOPWALKHOST_H_
