/*
 * Tries fanotify unless inotify was asked for, and turns to inotify when fanotify gives no source
 * and was not insisted on; why fanotify was passed over travels with the choice.
 */
#include "watch/WatchEnv.h"

#include <cerrno>
#include <utility>

#include "watch/sources/FanotifySource.h"
#include "watch/sources/InotifySource.h"

namespace vulfix_scan {

SourceChoice CSystemWatchEnv::OpenSource(const SourceRequest& request) {
  SourceChoice choice;
  if (request.eWith != WatchSource::kInotify) {
    SourceStart start = MakeFanotifySource(request.vecRoots, request.bOneFileSystem,
                                           request.bWriters, request.bContent, m_bReadAhead);
    if (start.pSource == nullptr && request.eWith == WatchSource::kFanotify) {
      choice.status = start.status.Within("cannot watch with fanotify");
      return choice;
    }
    // Only the SourceStart part is assigned, so `fellBack` keeps its default: nothing was passed
    // over.
    if (start.pSource != nullptr) {
      static_cast<SourceStart&>(choice) = std::move(start);
      return choice;
    }
    choice.fellBack = start.status;
  }
  SourceStart start = MakeInotifySource(request.bContent, m_bReadAhead);
  choice.pSource = std::move(start.pSource);
  choice.status = start.status.Within("cannot watch");
  return choice;
}

}  // namespace vulfix_scan
