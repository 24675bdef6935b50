// The kinds of entries -t/--type selects: what the walk tells apart, and what the option's parser,
// its help and the completions name; and how an entry's kind is told. Small, so that the command
// line can name them without the walk.
#ifndef MORVILVULFIX_SCAN_WALK_ENTRYKIND_H_
#define MORVILVULFIX_SCAN_WALK_ENTRYKIND_H_

struct stat;

namespace vulfix_scan {

// Kinds of walked entries -t/--type selects, as bits.
enum TypeBit : unsigned {
  kTypeFile = 1u << 0,
  kTypeDirectory = 1u << 1,
  kTypeLink = 1u << 2,
  kTypeExecutable = 1u << 3,
  kTypeEmpty = 1u << 4,
  kTypeSocket = 1u << 5,
  kTypePipe = 1u << 6,
  kTypeBlock = 1u << 7,
  kTypeChar = 1u << 8,
};

// Every kind, with the names -t takes for it and what it is: the one list the option's parser,
// its help and the completions are made from.
struct EntryKindName {
  const char* pszLetter;  // "f"
  const char* pszWord;    // "file", the long name -t also takes
  TypeBit eBit;
  const char* pszWhat;  // "regular file"
};
inline constexpr EntryKindName kEntryKinds[] = {
    {"f", "file", kTypeFile, "regular file"},
    {"d", "directory", kTypeDirectory, "directory"},
    {"l", "symlink", kTypeLink, "symbolic link"},
    {"x", "executable", kTypeExecutable, "executable file"},
    {"e", "empty", kTypeEmpty, "empty file or directory"},
    {"s", "socket", kTypeSocket, "socket"},
    {"p", "pipe", kTypePipe, "named pipe"},
    {"b", "block-device", kTypeBlock, "block device"},
    {"c", "char-device", kTypeChar, "character device"},
};

// Whether -t's kinds `nTypes` (TypeBit, 0 for every entry that is not a directory) select an
// entry of the dirent type `nType` (DT_REG, DT_LNK, ...).
bool SelectedKind(unsigned nTypes, unsigned char nType, bool bExecutable, bool bEmpty);
// The dirent type of a stat mode.
unsigned char DirentTypeOf(unsigned nMode);

// What -t looks at in an entry's status.
struct EntryKind {
  unsigned char nType;  // DT_REG, DT_LNK, ...
  bool bExecutable;     // a regular file with an execute bit
  bool bEmpty;          // a regular file of size 0
};
EntryKind KindOf(const struct stat& info);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WALK_ENTRYKIND_H_
