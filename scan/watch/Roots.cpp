/*
 * Turns the paths given on the command line into records of what each led to at the start, then
 * keeps count of which are still there. Open() fills m_vecWays before anything else can use it.
 * Walks number the roots separately through Number(), in the order they first ask, and those
 * numbers are what MarkGone() and WayOf() take. Leave() counts down from the total that Counted()
 * sets, apart from the marks MarkGone() makes.
 */
#include "watch/Roots.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ErrorText.h"
#include "Scanner.h"

namespace fs = std::filesystem;

namespace vulfix_scan {

namespace {

// Why the root `strRoot` cannot be looked at (stat() failed with `nError`), and what would mend
// it: the path alone with the system's words would not say that it was given as a root, nor that
// the watch does not start without it.
std::string RootUnseen(const std::string& strRoot, int nError) {
  constexpr char kLeaveOut[] = "or leave it out of the roots (VULFIX_ROOTS, under a unit)";
  const std::string strStart = strRoot + ": a root to watch, ";
  // ENOTDIR belongs here too: a file stands where the path needs a folder, so the root cannot
  // exist as spelled.
  if (nError == ENOENT || nError == ENOTDIR) {
    return strStart + "not there (" + ErrorText(nError) +
           "): make it, or mount what belongs there first, " + kLeaveOut;
  }
  if (nError == EACCES) {
    return strStart + "out of reach (" + ErrorText(nError) +
           "): let the watch's user search every folder on the way to it (a unit's dynamic "
           "user reaches what every user may), " +
           kLeaveOut;
  }
  return strStart + "cannot be looked at (" + ErrorText(nError) + ")";
}

}  // namespace

Status CRoots::Open(const Options& options) {
  for (const std::string& strGiven : options.vecPaths) {
    const std::string strRoot = options.bAbsolute ? AbsolutePath(strGiven) : strGiven;
    struct stat info {};
    if (stat(strRoot.c_str(), &info) != 0) {
      // Kept at once, since building the message may overwrite errno.
      const int nError = errno;
      return Status::Failure(RootUnseen(strRoot, nError), nError);
    }
    std::error_code error;
    Way way;
    way.strRoot = strRoot;
    way.strCanonical = fs::canonical(strRoot, error).string();
    way.nDevice = info.st_dev;
    way.nInode = info.st_ino;
    way.strDirectory = strRoot;
    if (!S_ISDIR(info.st_mode)) {
      // Watched through its directory, which is what must lead where it did.
      std::string strName = strRoot;
      while (strName.size() > 1 && strName.back() == '/') {
        strName.pop_back();
      }
      const std::size_t nSlash = strName.rfind('/');
      way.bFile = true;
      // "/etc/hosts" gives "/etc" and "hosts", "/hosts" gives "/" and "hosts", and a bare "hosts"
      // gives "." and "hosts".
      way.strDirectory = nSlash == std::string::npos ? "."
                         : nSlash == 0               ? "/"
                                                     : strName.substr(0, nSlash);
      way.strName = nSlash == std::string::npos ? strName : strName.substr(nSlash + 1);
      struct stat directory {};
      if (stat(way.strDirectory.c_str(), &directory) != 0) {
        const int nError = errno;
        return Status::Failure(RootUnseen(way.strDirectory, nError), nError);
      }
      // The directory's identity replaces the file's, whose inode changes when another file is
      // renamed over it; strCanonical stays the file's own.
      way.nDevice = directory.st_dev;
      way.nInode = directory.st_ino;
    }
    m_vecWays.push_back(std::move(way));
  }
  return {};
}

std::vector<std::string> CRoots::Paths() const {
  std::vector<std::string> vecRoots;
  for (const Way& way : m_vecWays) {
    vecRoots.push_back(way.strRoot);
  }
  return vecRoots;
}

std::vector<CFileLook::Root> CRoots::Looks() const {
  std::vector<CFileLook::Root> vecLooks;
  for (const Way& way : m_vecWays) {
    vecLooks.push_back({way.strRoot, way.bFile});
  }
  return vecLooks;
}

// Entries are never removed or reordered, so a number stays valid, and the same text gets the same
// number again.
std::size_t CRoots::Number(const std::string& strRoot) {
  std::size_t nRoot = 0;
  while (nRoot < m_vecWalked.size() && m_vecWalked[nRoot] != strRoot) {
    ++nRoot;
  }
  if (nRoot == m_vecWalked.size()) {
    m_vecWalked.push_back(strRoot);
  }
  return nRoot;
}

bool CRoots::MarkGone(std::size_t nRoot) {
  if (IsGone(nRoot)) {
    return false;
  }
  // Grows and never shrinks: marking root 3 first makes four entries, with 0 to 2 still false.
  m_vecGone.resize(std::max(m_vecGone.size(), nRoot + 1));
  m_vecGone[nRoot] = true;
  return true;
}

bool CRoots::Leave() {
  // The test for zero keeps the unsigned count from wrapping. From 2, the calls return false,
  // true, then false.
  if (m_nLeft > 0 && --m_nLeft == 0) {
    m_bNoneLeft = true;
    return true;
  }
  return false;
}

const CRoots::Way* CRoots::WayOf(std::size_t nRoot) const {
  if (nRoot >= m_vecWalked.size()) {
    return nullptr;
  }
  // Matched by text, as numbers follow the order of walks and not that of m_vecWays.
  for (const Way& way : m_vecWays) {
    if (way.strRoot == m_vecWalked[nRoot]) {
      return &way;
    }
  }
  return nullptr;
}

void CRoots::WatchWays(const std::function<void(const std::string&, const Status&)>& failed) {
  std::vector<std::string> vecDirectories;
  for (const Way& way : m_vecWays) {
    vecDirectories.push_back(way.strDirectory);  // a file root's own events are its directory's
  }
  m_ways.Watch(vecDirectories, failed);
}

}  // namespace vulfix_scan
