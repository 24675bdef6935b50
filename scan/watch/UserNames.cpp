/*
 * Turns numeric ids into names from two files of colon-separated lines, one for users and one for
 * groups, each with its own table. Find() answers from the table and, once the recheck interval is
 * over, first has Refresh() look at the file, which is parsed again only if its stat data changed.
 */
#include "watch/UserNames.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace vulfix_scan {

namespace {

// Whether `left` and `right` describe the same file as it was, unchanged.
bool SameAsRead(const struct stat& left, const struct stat& right) {
  // The change time is compared as well, because a file's modification time can be set back by
  // hand while its change time moves on.
  return left.st_dev == right.st_dev && left.st_ino == right.st_ino &&
         left.st_size == right.st_size && left.st_mtim.tv_sec == right.st_mtim.tv_sec &&
         left.st_mtim.tv_nsec == right.st_mtim.tv_nsec &&
         left.st_ctim.tv_sec == right.st_ctim.tv_sec &&
         left.st_ctim.tv_nsec == right.st_ctim.tv_nsec;
}

// The number in the field `strField`, all digits and fitting 32 bits.
bool IdOf(std::string_view strField, unsigned& nId) {
  // Ten digits at most keep the sum far from overflowing 64 bits; the check after the loop then
  // takes 4294967295 and refuses 4294967296.
  if (strField.empty() || strField.size() > 10) {
    return false;
  }
  unsigned long long nValue = 0;
  for (const char c : strField) {
    if (c < '0' || c > '9') {
      return false;
    }
    nValue = nValue * 10 + static_cast<unsigned>(c - '0');
  }
  if (nValue > 0xFFFFFFFFull) {
    return false;
  }
  nId = static_cast<unsigned>(nValue);
  return true;
}

}  // namespace

CUserNames::CUserNames(std::string strPasswd, std::string strGroup, Clock::duration recheck)
    : m_recheck(recheck) {
  m_users.strFile = std::move(strPasswd);
  m_groups.strFile = std::move(strGroup);
}

// The pointer returned leads into the table, so it is good only until a later call refreshes that
// table. Null means the id has no name.
const std::string* CUserNames::Find(Table& table, unsigned nId) {
  const Clock::time_point now = Clock::now();
  if (!table.bRead || now - table.checked >= m_recheck) {
    // Set before the refresh and whatever its outcome, so a file that is missing is also tried
    // only once per interval.
    table.checked = now;
    Refresh(table);
  }
  const auto found = table.names.find(nId);
  return found != table.names.end() ? &found->second : nullptr;
}

void CUserNames::Refresh(Table& table) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the type is then checked on
  // the open descriptor, so it is that of the very file to be read.
  const int nFd = open(table.strFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat info {};
  if (nFd < 0 || fstat(nFd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<unsigned long long>(info.st_size) > kMaxFileBytes) {
    if (nFd >= 0) {
      close(nFd);
    }
    // A file that cannot be used leaves no names, and the stat data is reset so that a usable file
    // that turns up later is parsed.
    table.names.clear();
    table.bRead = true;
    table.read = {};
    return;
  }
  if (table.bRead && SameAsRead(info, table.read)) {
    close(nFd);
    return;
  }
  std::string strText;
  strText.resize(static_cast<std::size_t>(info.st_size));
  std::size_t nHave = 0;
  while (nHave < strText.size()) {
    const ssize_t n = read(nFd, &strText[nHave], strText.size() - nHave);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    nHave += static_cast<std::size_t>(n);
  }
  close(nFd);
  strText.resize(nHave);
  table.names.clear();
  table.bRead = true;
  // This is the stat data from before the reading, so a change made meanwhile shows up as a
  // difference at the next check.
  table.read = info;
  // NAME:PASSWORD:ID:... a line; the first that gives a number names it. Lines of the old
  // network services' compatibility ('+', '-') name no one.
  std::string_view text(strText);
  while (!text.empty()) {
    const std::size_t nEnd = text.find('\n');
    const std::string_view line = text.substr(0, nEnd);
    text.remove_prefix(nEnd == std::string_view::npos ? text.size() : nEnd + 1);
    const std::size_t nFirst = line.find(':');
    const std::size_t nSecond =
        nFirst == std::string_view::npos ? nFirst : line.find(':', nFirst + 1);
    // The order matters: an empty line has no colon and is dropped by the second test, before
    // line[0] is looked at.
    if (nFirst == 0 || nSecond == std::string_view::npos || line[0] == '+' || line[0] == '-' ||
        line[0] == '#') {
      continue;
    }
    const std::size_t nThird = line.find(':', nSecond + 1);
    unsigned nId = 0;
    if (!IdOf(line.substr(nSecond + 1, nThird == std::string_view::npos ? std::string_view::npos
                                                                        : nThird - nSecond - 1),
              nId)) {
      continue;
    }
    // For "root:x:0:0" the colons are at 4, 6 and 8, so the id field is "0" and 0 maps to "root".
    // emplace() leaves an existing entry alone, which is how the first line wins.
    table.names.emplace(nId, std::string(line.substr(0, nFirst)));
  }
}

}  // namespace vulfix_scan
