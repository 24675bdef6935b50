// The names of users and groups, for the numbers the records carry (a file's owner, a writer's
// user): read from /etc/passwd and /etc/group themselves, never through the system's name
// services, so that a name is had in the time a local file takes to read and no directory
// service that hangs can hold the watch's loop. A user known only to a directory service (LDAP,
// sssd) or a unit's dynamic user has its number alone.
#ifndef MORVILVULFIX_SCAN_WATCH_USERNAMES_H_
#define MORVILVULFIX_SCAN_WATCH_USERNAMES_H_

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace vulfix_scan {

// Not thread-safe: its owner (the feed) asks it.
class CUserNames {
 public:
  using Clock = std::chrono::steady_clock;

  // The largest file read: a database past it has no names taken from it.
  static constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

  // `strPasswd` and `strGroup` are read when first asked, and again once `recheck` has passed
  // and the file has changed (another inode, size, or time of change) since it was read.
  explicit CUserNames(std::string strPasswd = "/etc/passwd", std::string strGroup = "/etc/group",
                      Clock::duration recheck = std::chrono::seconds(1));

  // The name of the user `nUid`, or null when the file names none: the first line that gives
  // the number, as the C library's own lookup in it takes.
  const std::string* User(unsigned nUid) { return Find(m_users, nUid); }
  const std::string* Group(unsigned nGid) { return Find(m_groups, nGid); }

 private:
  struct Table {
    std::string strFile;
    std::unordered_map<unsigned, std::string> names;
    bool bRead = false;
    struct stat read {};  // of the file as it was read
    Clock::time_point checked{};
  };
  const std::string* Find(Table& table, unsigned nId);
  // Reads `table`'s file afresh if it changed since it was read; a file that cannot be read,
  // is not a plain file or is too large leaves no names.
  void Refresh(Table& table);

  const Clock::duration m_recheck;
  Table m_users;
  Table m_groups;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_USERNAMES_H_
