// The globs of -E/--exclude, matched as a .gitignore line is.
#ifndef MORVILVULFIX_SCAN_GLOB_H_
#define MORVILVULFIX_SCAN_GLOB_H_

#include <string>
#include <string_view>
#include <vector>

namespace vulfix_scan {

// True when `text` matches `pattern` as a whole: '*' is any run of bytes but '/', '?' one byte
// but '/', [...] a byte class ('!' or '^' negates, ranges with '-'), '\' quotes the next byte,
// and "**" standing as a whole path segment is any run of segments (none included).
bool GlobMatch(std::string_view pattern, std::string_view text);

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
    std::string strPattern;
    bool bAnchored;
    bool bDirectoryOnly;
  };
  std::vector<Glob> m_vecGlobs;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_GLOB_H_
