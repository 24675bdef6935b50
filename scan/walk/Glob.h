// The globs of -E/--exclude, matched as a .gitignore line is.
#ifndef MORVILVULFIX_SCAN_WALK_GLOB_H_
#define MORVILVULFIX_SCAN_WALK_GLOB_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Status.h"

namespace vulfix_scan {

// A glob, compiled once: '*' is any run of bytes but '/', '?' one byte but '/', [...] a byte
// class ('!' or '^' negates, ranges with '-', never '/'), '\' quotes the next byte, and "**"
// standing as a whole path segment is any run of segments (none included); "**" as the whole
// pattern, or as its last segment, is any run of bytes. An unclosed '[' and a '\' at the end
// stand for themselves (GlobProblem() names them).
//
// Matching runs the pattern's states side by side over the text, one byte at a time, without
// ever going back: its time is bounded by the text's length times the pattern's, whatever the
// pattern, and it allocates nothing.
class CGlob {
 public:
  explicit CGlob(std::string_view pattern);

  // True when `text` matches the pattern as a whole.
  bool Matches(std::string_view text) const;

 private:
  std::size_t m_nWords = 1;  // 64-bit words per set of states
  std::size_t m_nFinal = 0;  // the state after the last token
  // Per byte value, m_nWords words each: the states that move on to the next state on that byte,
  // and those that stay.
  std::vector<std::uint64_t> m_vecAdvance;
  std::vector<std::uint64_t> m_vecStay;
  // The states that may move on to the next state, or to the one after it, without a byte.
  std::vector<std::uint64_t> m_vecSkip1;
  std::vector<std::uint64_t> m_vecSkip2;
};

// True when `text` matches `pattern` as a whole (compiles it each time: for a pattern used often,
// keep a CGlob).
bool GlobMatch(std::string_view pattern, std::string_view text);

// Ok when `pattern` is well formed; else what makes it malformed, in words that follow "holds"
// ("a '[' that no ']' closes", ...).
Status CheckGlob(std::string_view pattern);

// A set of exclusion globs. A glob without '/' matches an entry's name at any depth; a glob with
// '/' (a leading one included) matches its path relative to the walk's root; a trailing '/'
// makes it match directories only.
class CExcludes {
 public:
  void Add(const std::string& strGlob);
  bool Empty() const { return m_vecGlobs.empty(); }

  // `strRelative` is the entry's path from the root, without a leading '/'; `strName` its last
  // segment.
  bool Excludes(std::string_view strRelative, std::string_view strName, bool bDirectory) const;
  // The same for the entry at `strPath` below a root whose path is its first `nRootLength`
  // bytes.
  bool ExcludesPath(std::string_view strPath, std::size_t nRootLength, bool bDirectory) const;

 private:
  struct Glob {
    CGlob glob;
    bool bAnchored;
    bool bDirectoryOnly;
  };
  std::vector<Glob> m_vecGlobs;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WALK_GLOB_H_
