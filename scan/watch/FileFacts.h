// What a file is, as the records tell it: its type, size, times, inode, device, mode, owner and
// group, and how its facts differ from an earlier taking. Taken from a descriptor the caller
// holds (the entry opened with O_PATH relative to its directory's descriptor, which a walk or an
// answer holds already): never from a second lookup by path, which another process could make
// lead elsewhere in between.
#ifndef MORVILVULFIX_SCAN_WATCH_FILEFACTS_H_
#define MORVILVULFIX_SCAN_WATCH_FILEFACTS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "Status.h"
#include "watch/UserNames.h"

namespace vulfix_scan {

struct FileFacts {
  mode_t nMode = 0;  // type and permission bits, as st_mode
  unsigned long long nDevice = 0;
  unsigned long long nInode = 0;
  unsigned long long nLinks = 0;
  unsigned nUid = 0;
  unsigned nGid = 0;
  long long nSize = 0;
  timespec mtime{};
  timespec ctime{};
};

// What the watch knows of a live match's file: its facts as last taken, and with --hash the
// digest of what it held then, or why there is none.
struct FileState {
  FileFacts facts;
  bool bKnown = false;                // facts taken: false when the file could not be looked at
  std::string strSha256;              // 64 hex digits; empty when not hashed, and then:
  const char* pszUnhashed = nullptr;  // why not (HashResult's reasons), with --hash; else null
  // With --hash, while its digest is being made: the pool's ticket for it (0: none pending). A
  // record of the file waits for it (CWatchFeed).
  unsigned long long nHashTicket = 0;
};

// How the facts of a file differ from an earlier taking of them, as bits.
enum FactChange : unsigned {
  kFactsSame = 0,
  kFactReplaced = 1u << 0,    // another file (device or inode) in its place
  kFactContent = 1u << 1,     // its size or its time of modification
  kFactAttributes = 1u << 2,  // its mode, owner, group or link count, or only its time of
                              // change (an extended attribute set, a touch of its times)
};

// The entry `pszName` of the directory open on `nDirectory`, opened without following a link
// at it (O_PATH: nothing of it is read, a device's driver is never asked), in `nFd`.
Status OpenEntry(int nDirectory, const char* pszName, int& nFd);

// The facts of what `nFd` is open on.
Status TakeFacts(int nFd, FileFacts& facts);
FileFacts FactsOf(const struct stat& info);

// What changed from `before` to `after` (FactChange bits). A file replaced has its other changes
// told too, against the one it replaced.
unsigned FactChanges(const FileFacts& before, const FileFacts& after);

// "file", "dir", "symlink", "fifo", "socket", "char", "block", or "unknown".
const char* FileTypeName(mode_t nMode);

// `time` in RFC 3339, UTC, to the nanosecond ("2026-12-25T01:02:03.123456789Z").
std::string UtcNanoseconds(const timespec& time);

// The facts as the native records carry them, after a ',':
//   "file":{"type":T,"size":N,"mtime":TIME,"ctime":TIME,"inode":N,"device":N,"links":N,
//           "mode":"0644","uid":N,"owner":NAME,"gid":N,"group":NAME}
// (a name left out where the user database has none), then `strMore` (",..." or "") and the
// closing brace; under the key `pszKey` ("file", or "before" for the facts a change replaced).
void AppendFactsJson(std::string& out, const FileFacts& facts, CUserNames& names,
                     const std::string& strMore = "", const char* pszKey = "file");

// The same in the Elastic Common Schema's "file" fields, for a caller that has opened "file":{
// and closes it: ,"type":T,"size":N,"mtime":...,"ctime":...,"inode":"N","device":"N",
// "mode":"0644","uid":"N","owner":NAME,"gid":"N","group":NAME (the schema's keywords as strings,
// its dates to the millisecond as the records' @timestamp).
void AppendFactsEcs(std::string& out, const FileFacts& facts, CUserNames& names);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_FILEFACTS_H_
