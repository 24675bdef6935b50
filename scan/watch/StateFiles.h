// The state directory's files (--state-directory, systemd's StateDirectory=): the directory is
// input others may have prepared, so it is opened without following a link at its end (but for
// one only root or the watch's user can have made, in a directory no one else may write:
// systemd's for a DynamicUser=) and must be the watch's user's and writable by no one else;
// inside it no link is followed, what is read is bounded and must be a plain file, and what is
// written is a file of a new name (O_EXCL), synced and renamed into place, so that no link or
// FIFO planted there makes the watch write or wait anywhere else.
#ifndef MORVILVULFIX_SCAN_WATCH_STATEFILES_H_
#define MORVILVULFIX_SCAN_WATCH_STATEFILES_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "Status.h"

namespace vulfix_scan {

// The state directory, open. Not thread-safe; each user opens its own.
class CStateDirectory {
 public:
  CStateDirectory() = default;
  ~CStateDirectory();
  CStateDirectory(const CStateDirectory&) = delete;
  CStateDirectory& operator=(const CStateDirectory&) = delete;

  // Opens `strDirectory`, checked as above. `bRefused` says whether a failure is one of the
  // checks' (the directory is not to be used: someone else could have prepared it) rather than
  // the system's (missing, unreadable).
  Status Open(const std::string& strDirectory, bool& bRefused);
  // Opens `strDirectory` only to read what it holds, as a report does: it may be another user's
  // (a unit's dynamic user's), and a link at its end is followed; Read() is as strict as ever.
  Status OpenToRead(const std::string& strDirectory);
  bool IsOpen() const { return m_nFd >= 0; }
  int Fd() const { return m_nFd; }
  const std::string& Path() const { return m_strPath; }

  // Takes the directory's lock (flock), which orders the watches that share the directory,
  // waiting at most `patience` for another to let it go; held until the directory is closed.
  Status Lock(std::chrono::milliseconds patience);

  // Reads the file `pszName` into `strOut`: `bHave` false (and ok) when there is none. A link, a
  // directory, a FIFO, a socket or a device there is refused ("not a plain file (a FIFO)"), as is
  // a file larger than `nMax` bytes when `bWhole` (else only its first `nMax` bytes are read).
  Status Read(const char* pszName, std::size_t nMax, bool bWhole, std::string& strOut,
              bool& bHave) const;

  // Puts `text` in the place of the file `pszName`: written into a file of a new name
  // (`temporaryName()`, made with O_EXCL), synced, renamed over it, and the directory synced.
  Status Replace(const char* pszName, std::string_view text,
                 const std::function<std::string()>& temporaryName) const;
  // Takes the file `pszName` away (ok when there is none), and syncs the directory.
  Status Remove(const char* pszName) const;

 private:
  int m_nFd = -1;
  std::string m_strPath;
};

// A name no one else has made: ".NAME." and 16 random hex digits.
std::string RandomStateName(const char* pszName);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_STATEFILES_H_
