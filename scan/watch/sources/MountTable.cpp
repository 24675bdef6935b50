/*
 * Parses /proc/self/mountinfo into entries and compares two such lists by mount id, to tell where
 * mounts were made, unmade or moved. CMountTable keeps one descriptor open together with the
 * entries of its last successful read. Open() has to succeed before ReadChanges() can tell
 * anything, since it takes the first list to compare with; each later successful read then
 * replaces that list. MountPoints() and ShowsWholeFileSystem() share none of this state and open
 * the file afresh for each answer.
 */
#include "watch/sources/MountTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

namespace vulfix_scan {

namespace {

// Undoes the octal escapes of a field of /proc/self/mountinfo ("\040" for a space).
std::string Unescaped(const std::string& strField) {
  std::string strOut;
  for (std::size_t n = 0; n < strField.size(); ++n) {
    // The first digit stops at 3 so that the value fits a byte ("\377" is 255). "\040" gives 0 *
    // 64 + 4 * 8 + 0 = 32, a space. A backslash without three such digits after it is kept as it
    // stands.
    if (strField[n] == '\\' && n + 3 < strField.size() && strField[n + 1] >= '0' &&
        strField[n + 1] <= '3' && strField[n + 2] >= '0' && strField[n + 2] <= '7' &&
        strField[n + 3] >= '0' && strField[n + 3] <= '7') {
      strOut += static_cast<char>((strField[n + 1] - '0') * 64 + (strField[n + 2] - '0') * 8 +
                                  (strField[n + 3] - '0'));
      // With the loop's own step this passes the whole escape, so what it decoded to is not read
      // again: "\134040" becomes the text "\040", not a space.
      n += 3;
      continue;
    }
    strOut += strField[n];
  }
  return strOut;
}

// The whole text of the file open on `nFd`, from its start; false when it cannot be read.
bool ReadWhole(int nFd, std::string& strText) {
  strText.clear();
  // CMountTable reads the same descriptor again and again, and each read leaves it at the end;
  // without going back, the next one would find an empty table and every mount would look unmade.
  if (lseek(nFd, 0, SEEK_SET) != 0) {
    return false;
  }
  char buffer[1 << 14];
  for (;;) {
    const ssize_t nRead = read(nFd, buffer, sizeof buffer);
    if (nRead < 0 && errno == EINTR) {
      continue;
    }
    if (nRead < 0) {
      return false;
    }
    if (nRead == 0) {
      return true;
    }
    strText.append(buffer, static_cast<std::size_t>(nRead));
  }
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& strText) {
  std::vector<MountEntry> vecEntries;
  std::size_t nLineAt = 0;
  while (nLineAt < strText.size()) {
    std::size_t nLineEnd = strText.find('\n', nLineAt);
    if (nLineEnd == std::string::npos) {
      nLineEnd = strText.size();
    }
    const std::string strLine = strText.substr(nLineAt, nLineEnd - nLineAt);
    nLineAt = nLineEnd + 1;
    // The id is the first field, the part of the file system the fourth, the mount point the
    // fifth.
    std::vector<std::string> vecFields;
    // Stops at the fifth field, so the fields after it, whose number varies, do not matter.
    // Without another space, find() gives npos, which min() turns into the end of the line.
    for (std::size_t nAt = 0; vecFields.size() < 5 && nAt <= strLine.size();) {
      const std::size_t nSpace = std::min(strLine.find(' ', nAt), strLine.size());
      vecFields.push_back(strLine.substr(nAt, nSpace - nAt));
      nAt = nSpace + 1;
    }
    // The digits are checked first because std::stoull throws on a text that does not start with a
    // number.
    if (vecFields.size() < 5 || vecFields[0].empty() ||
        vecFields[0].find_first_not_of("0123456789") != std::string::npos || vecFields[4].empty()) {
      continue;
    }
    vecEntries.push_back(
        {std::stoull(vecFields[0]), Unescaped(vecFields[4]), Unescaped(vecFields[3])});
  }
  return vecEntries;
}

std::vector<std::string> ChangedMountPoints(const std::vector<MountEntry>& before,
                                            const std::vector<MountEntry>& after) {
  // The maps point at strings inside the two arguments, which stay unchanged until the function
  // returns.
  std::unordered_map<std::uint64_t, const std::string*> beforeById;
  for (const MountEntry& entry : before) {
    beforeById.emplace(entry.nId, &entry.strPoint);
  }
  std::unordered_map<std::uint64_t, const std::string*> afterById;
  for (const MountEntry& entry : after) {
    afterById.emplace(entry.nId, &entry.strPoint);
  }
  std::vector<std::string> vecChanged;
  std::set<std::string> seen;
  const auto add = [&](const std::string& strPoint) {
    if (seen.insert(strPoint).second) {
      vecChanged.push_back(strPoint);
    }
  };
  // Ids are compared, not only paths: from {36 /a, 37 /b} to {36 /c, 38 /b} this gives /c and /a
  // (36 moved), then /b (38 made); the /b of 37, unmade, is already in `seen`.
  for (const MountEntry& entry : after) {
    const auto it = beforeById.find(entry.nId);
    if (it == beforeById.end()) {
      add(entry.strPoint);  // made
    } else if (*it->second != entry.strPoint) {
      add(entry.strPoint);  // moved: both of its places
      add(*it->second);
    }
  }
  for (const MountEntry& entry : before) {
    if (afterById.count(entry.nId) == 0) {
      add(entry.strPoint);  // unmade
    }
  }
  return vecChanged;
}

std::vector<std::string> MountPoints() {
  std::vector<std::string> vecPoints;
  const int nFd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  std::string strText;
  if (nFd >= 0 && ReadWhole(nFd, strText)) {
    for (MountEntry& entry : ParseMountInfo(strText)) {
      vecPoints.push_back(std::move(entry.strPoint));
    }
  }
  if (nFd >= 0) {
    close(nFd);
  }
  return vecPoints;
}

bool ShowsWholeFileSystem(std::uint64_t nMountId) {
  const int nFd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  std::string strText;
  bool bWhole = true;
  if (nFd >= 0 && ReadWhole(nFd, strText)) {
    for (const MountEntry& entry : ParseMountInfo(strText)) {
      if (entry.nId == nMountId) {
        bWhole = entry.strRoot == "/";
      }
    }
  }
  if (nFd >= 0) {
    close(nFd);
  }
  return bWhole;
}

CMountTable::~CMountTable() {
  if (m_nFd >= 0) {
    close(m_nFd);
  }
}

Status CMountTable::Open() {
  m_nFd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (m_nFd < 0) {
    return Status::FromErrno(errno);
  }
  if (!Read(m_entries)) {
    // Kept before close(), which may set errno itself.
    const int nError = errno;
    close(m_nFd);
    m_nFd = -1;
    return Status::FromErrno(nError);
  }
  return {};
}

bool CMountTable::Read(std::vector<MountEntry>& vecEntries) const {
  std::string strText;
  if (!ReadWhole(m_nFd, strText)) {
    return false;
  }
  vecEntries = ParseMountInfo(strText);
  return true;
}

std::vector<std::string> CMountTable::ReadChanges() {
  std::vector<MountEntry> vecNow;
  // A failed read leaves m_entries as it was, so the next successful one still tells what changed
  // meanwhile.
  if (m_nFd < 0 || !Read(vecNow)) {
    return {};
  }
  std::vector<std::string> vecChanged = ChangedMountPoints(m_entries, vecNow);
  m_entries = std::move(vecNow);
  return vecChanged;
}

}  // namespace vulfix_scan
