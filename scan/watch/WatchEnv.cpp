#include "watch/WatchEnv.h"

#include <cerrno>
#include <utility>

#include "ErrorText.h"
#include "watch/FanotifySource.h"
#include "watch/InotifySource.h"

namespace vulfix_scan {

SourceChoice CSystemWatchEnv::OpenSource(const SourceRequest& request) {
  SourceChoice choice;
  if (request.eWith != WatchSource::kInotify) {
    FanotifyStart start = MakeFanotifySource(request.vecRoots, request.bOneFileSystem,
                                             request.bWriters, request.bContent, m_bReadAhead);
    if (start.pSource == nullptr && request.eWith == WatchSource::kFanotify) {
      choice.strRefused = "cannot watch with fanotify: " + start.strWhy;
      return choice;
    }
    choice.pSource = std::move(start.pSource);
    choice.strFellBack = std::move(start.strWhy);
    for (FanotifyStart::Unwatched& unwatched : start.vecUnwatched) {
      choice.vecUnwatched.push_back({std::move(unwatched.strPath), std::move(unwatched.strWhy)});
    }
  }
  if (choice.pSource == nullptr) {
    choice.pSource = MakeInotifySource(request.bContent);
    if (choice.pSource == nullptr) {
      choice.strRefused = std::string("cannot watch: ") + ErrorText(errno);
    }
  }
  return choice;
}

}  // namespace vulfix_scan
