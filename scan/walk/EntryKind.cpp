/*
 * Tells whether an entry is wanted by a mask of TypeBit kinds, and reads from a stat result the
 * facts that test needs. KindOf() turns a status into a dirent type and two flags, with
 * DirentTypeOf() mapping the mode; SelectedKind() takes those same three values next to the mask.
 */
#include "walk/EntryKind.h"

#include <dirent.h>
#include <sys/stat.h>

namespace vulfix_scan {

bool SelectedKind(unsigned nTypes, unsigned char nType, bool bExecutable, bool bEmpty) {
  if (nTypes == 0) {
    return nType != DT_DIR;
  }
  unsigned nKind = 0;
  switch (nType) {
    case DT_REG:
      nKind = kTypeFile;
      break;
    case DT_DIR:
      nKind = kTypeDirectory;
      break;
    case DT_LNK:
      nKind = kTypeLink;
      break;
    case DT_SOCK:
      nKind = kTypeSocket;
      break;
    case DT_FIFO:
      nKind = kTypePipe;
      break;
    case DT_BLK:
      nKind = kTypeBlock;
      break;
    case DT_CHR:
      nKind = kTypeChar;
      break;
    // DT_UNKNOWN ends here, so it fails a non-zero mask, yet passes the zero mask above.
    default:
      return false;
  }
  // x and e narrow the kinds given with them; alone, x means files and e files or directories.
  unsigned nKinds = nTypes & ~(kTypeExecutable | kTypeEmpty);
  if (nKinds == 0) {
    nKinds = (nTypes & kTypeEmpty) != 0 ? kTypeFile | kTypeDirectory : kTypeFile;
  }
  if ((nKinds & nKind) == 0) {
    return false;
  }
  // With x and e both given and no other kind, files and directories get this far, and an entry
  // then needs both flags.
  if ((nTypes & kTypeExecutable) != 0 && !bExecutable) {
    return false;
  }
  return (nTypes & kTypeEmpty) == 0 || bEmpty;
}

unsigned char DirentTypeOf(unsigned nMode) {
  // The format is a number within S_IFMT, not a set of flags: a socket's value contains the bit of
  // a regular file, so it has to be compared whole.
  switch (nMode & S_IFMT) {
    case S_IFDIR:
      return DT_DIR;
    case S_IFREG:
      return DT_REG;
    case S_IFLNK:
      return DT_LNK;
    case S_IFSOCK:
      return DT_SOCK;
    case S_IFIFO:
      return DT_FIFO;
    case S_IFBLK:
      return DT_BLK;
    case S_IFCHR:
      return DT_CHR;
    default:
      return DT_UNKNOWN;
  }
}

EntryKind KindOf(const struct stat& info) {
  // One execute bit of owner, group or others is enough. A directory gets false for both flags,
  // whatever it holds.
  return {DirentTypeOf(info.st_mode), S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0,
          S_ISREG(info.st_mode) && info.st_size == 0};
}

}  // namespace vulfix_scan
