/*
 * Turns an open descriptor into a snapshot of its stat fields, compares two snapshots into change
 * bits, and appends a snapshot to a record as JSON in two layouts. TakeFacts copies through
 * FactsOf, which also serves a caller that holds a stat already. Both writers use the same type,
 * mode, time and name helpers, so a format changed there changes in both layouts. What they append
 * starts with a comma, so the caller must have written a field before it.
 */
#include "watch/FileFacts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "report/TextForms.h"

namespace vulfix_scan {

namespace {

bool SameTime(const timespec& left, const timespec& right) {
  return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
}

std::string ModeText(mode_t nMode) {
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the type: 0100644 gives
  // "0644", 0104755 gives "4755". Four digits and the null fit in the 8 bytes.
  char szMode[8];
  std::snprintf(szMode, sizeof szMode, "%04o", static_cast<unsigned>(nMode & 07777));
  return szMode;
}

// ,"KEY":"NAME" where `pName` is one.
void AppendName(std::string& out, const char* pszKey, const std::string* pName) {
  if (pName != nullptr) {
    out += ',';
    AppendJsonField(out, pszKey, *pName);
  }
}

}  // namespace

Status OpenEntry(int nDirectory, const char* pszName, int& nFd) {
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing on it, so a symlink has facts
  // of its own. On failure nFd is left at -1.
  nFd = openat(nDirectory, pszName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return nFd >= 0 ? Status() : Status::FromErrno(errno);
}

FileFacts FactsOf(const struct stat& info) {
  FileFacts facts;
  facts.nMode = info.st_mode;
  facts.nDevice = static_cast<unsigned long long>(info.st_dev);
  facts.nInode = static_cast<unsigned long long>(info.st_ino);
  facts.nLinks = static_cast<unsigned long long>(info.st_nlink);
  facts.nUid = static_cast<unsigned>(info.st_uid);
  facts.nGid = static_cast<unsigned>(info.st_gid);
  facts.nSize = static_cast<long long>(info.st_size);
  facts.mtime = info.st_mtim;
  facts.ctime = info.st_ctim;
  return facts;
}

Status TakeFacts(int nFd, FileFacts& facts) {
  struct stat info {};
  if (fstat(nFd, &info) != 0) {
    return Status::FromErrno(errno);
  }
  // Written only once fstat has succeeded: after a failure the caller still has its earlier facts.
  facts = FactsOf(info);
  return {};
}

unsigned FactChanges(const FileFacts& before, const FileFacts& after) {
  unsigned nChanges = kFactsSame;
  // An inode number is unique only within its device, and can be given to a new file once the old
  // one is gone, so the type is compared as well.
  if (before.nDevice != after.nDevice || before.nInode != after.nInode ||
      (before.nMode & S_IFMT) != (after.nMode & S_IFMT)) {
    nChanges |= kFactReplaced;
  }
  if (before.nSize != after.nSize || !SameTime(before.mtime, after.mtime)) {
    nChanges |= kFactContent;
  }
  // A write changes the time of change too: only a change of it that no write explains is one
  // of the attributes.
  if ((before.nMode & 07777) != (after.nMode & 07777) || before.nUid != after.nUid ||
      before.nGid != after.nGid || before.nLinks != after.nLinks ||
      (!SameTime(before.ctime, after.ctime) && (nChanges & kFactContent) == 0)) {
    // An append and a chmod give 2 | 4 = 6; an append alone moves ctime too, but stays at 2
    // because the content bit, tested first, is already set.
    nChanges |= kFactAttributes;
  }
  return nChanges;
}

const char* FileTypeName(mode_t nMode) {
  switch (nMode & S_IFMT) {
    case S_IFREG:
      return "file";
    case S_IFDIR:
      return "dir";
    case S_IFLNK:
      return "symlink";
    case S_IFIFO:
      return "fifo";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "char";
    case S_IFBLK:
      return "block";
    default:
      return "unknown";
  }
}

std::string UtcNanoseconds(const timespec& time) {
  std::tm parts{};
  const std::time_t nSeconds = time.tv_sec;
  gmtime_r(&nSeconds, &parts);
  char szText[48];
  std::snprintf(szText, sizeof szText, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long>(time.tv_nsec));
  return szText;
}

void AppendFactsJson(std::string& out, const FileFacts& facts, CUserNames& names,
                     const std::string& strMore, const char* pszKey) {
  out += ",\"";
  out += pszKey;
  out += "\":{\"type\":\"";
  out += FileTypeName(facts.nMode);
  out += "\",\"size\":" + std::to_string(facts.nSize);
  out += ",\"mtime\":\"" + UtcNanoseconds(facts.mtime);
  out += "\",\"ctime\":\"" + UtcNanoseconds(facts.ctime);
  out += "\",\"inode\":" + std::to_string(facts.nInode);
  out += ",\"device\":" + std::to_string(facts.nDevice);
  out += ",\"links\":" + std::to_string(facts.nLinks);
  // Quoted because JSON allows no number with a leading zero, such as 0644.
  out += ",\"mode\":\"" + ModeText(facts.nMode);
  out += "\",\"uid\":" + std::to_string(facts.nUid);
  AppendName(out, "owner", names.User(facts.nUid));
  out += ",\"gid\":" + std::to_string(facts.nGid);
  AppendName(out, "group", names.Group(facts.nGid));
  out += strMore;
  out += '}';
}

void AppendFactsEcs(std::string& out, const FileFacts& facts, CUserNames& names) {
  // The schema's dates as its records' every other (@timestamp), to the millisecond.
  const auto milliseconds = [](const timespec& time) {
    const std::string strNanoseconds = UtcNanoseconds(time);
    // Drops the last seven characters: "03.123456789Z" loses "456789Z" and becomes "03.123Z". It
    // truncates rather than rounds, and relies on the nine padded digits UtcNanoseconds writes.
    return strNanoseconds.substr(0, strNanoseconds.size() - 7) + 'Z';
  };
  out += ",\"type\":\"";
  out += FileTypeName(facts.nMode);
  out += "\",\"size\":" + std::to_string(facts.nSize);
  out += ",\"mtime\":\"" + milliseconds(facts.mtime);
  out += "\",\"ctime\":\"" + milliseconds(facts.ctime);
  out += "\",\"inode\":\"" + std::to_string(facts.nInode);
  out += "\",\"device\":\"" + std::to_string(facts.nDevice);
  out += "\",\"mode\":\"" + ModeText(facts.nMode);
  // The closing quote is added here, not by the next literal as above, since AppendName may write
  // nothing.
  out += "\",\"uid\":\"" + std::to_string(facts.nUid) + '"';
  AppendName(out, "owner", names.User(facts.nUid));
  out += ",\"gid\":\"" + std::to_string(facts.nGid) + '"';
  AppendName(out, "group", names.Group(facts.nGid));
}

}  // namespace vulfix_scan
