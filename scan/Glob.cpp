/*
 * Decides whether a path is excluded by any of a list of globs. Add() reduces a glob to a bare
 * pattern and two flags; Excludes() uses the flags to skip entries that are not directories and to
 * choose between the relative path and the name, then asks GlobMatch(). ExcludesPath() derives
 * both texts from a full path first. GlobMatch() walks pattern and text together and calls itself
 * on the remainders wherever a star leaves a choice.
 */
#include "Glob.h"

#include <algorithm>

namespace vulfix_scan {

namespace {

// Matches a [...] class at the start of `pattern` against `c`; sets `nLength` to the class's
// length, or 0 when the bracket is not closed (it is then an ordinary byte).
bool MatchClass(std::string_view pattern, char c, std::size_t& nLength) {
  std::size_t i = 1;
  const bool bNegated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (bNegated) {
    ++i;
  }
  bool bMatched = false;
  bool bFirst = true;
  for (; i < pattern.size(); ++i) {
    // A ']' in first place, after any negation, is a member and does not close the class: "[]a]"
    // matches ']' or 'a'.
    if (pattern[i] == ']' && !bFirst) {
      nLength = i + 1;
      return bMatched != bNegated;
    }
    bFirst = false;
    char cLow = pattern[i];
    if (cLow == '\\' && i + 1 < pattern.size()) {
      cLow = pattern[++i];
    }
    char cHigh = cLow;
    // A '-' just before the closing ']' is an ordinary member, so "[a-]" matches 'a' or '-'.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      cHigh = pattern[i + 2];
      i += 2;
    }
    // Compared unsigned, so that bytes from 0x80 up sort after ASCII even where char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(cLow) <= u && u <= static_cast<unsigned char>(cHigh)) {
      bMatched = true;
    }
  }
  nLength = 0;
  return false;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  // "**/" at the start or after a '/': any run of whole segments, none included.
  if (pattern.substr(0, 3) == "**/") {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if ((i == 0 || text[i - 1] == '/') && GlobMatch(pattern.substr(3), text.substr(i))) {
        return true;
      }
    }
    return false;
  }
  if (pattern == "**") {
    return true;
  }
  std::size_t p = 0;
  std::size_t t = 0;
  while (p < pattern.size()) {
    const char c = pattern[p];
    if (c == '/' && pattern.substr(p, 4) == "/**/") {
      // "a/**/b": the segments between may be none.
      return t < text.size() && text[t] == '/' &&
             (GlobMatch(pattern.substr(p + 1), text.substr(t + 1)) ||
              GlobMatch(pattern.substr(p + 3), text.substr(t)));
    }
    if (c == '/' && pattern.substr(p) == "/**") {
      return t < text.size() && text[t] == '/';
    }
    if (c == '*') {
      while (p < pattern.size() && pattern[p] == '*') {
        ++p;
      }
      // Lets the star take one more byte each round: for "*.c" and "a.c", ".c" fails at "a.c" and
      // matches at ".c". The end is tested after the attempt, so the star may also take all that
      // is left.
      for (std::size_t i = t;; ++i) {
        if (GlobMatch(pattern.substr(p), text.substr(i))) {
          return true;
        }
        if (i == text.size() || text[i] == '/') {
          return false;
        }
      }
    }
    if (t == text.size()) {
      return false;
    }
    if (c == '?') {
      if (text[t] == '/') {
        return false;
      }
      ++p, ++t;
      continue;
    }
    if (c == '[') {
      std::size_t nLength = 0;
      const bool bMatched = MatchClass(pattern.substr(p), text[t], nLength);
      if (nLength != 0) {
        // A negated class such as [!a] accepts '/' by itself; the separator is refused here.
        if (!bMatched || text[t] == '/') {
          return false;
        }
        p += nLength, ++t;
        continue;
      }
    }
    char cLiteral = c;
    if (c == '\\' && p + 1 < pattern.size()) {
      cLiteral = pattern[++p];
    }
    if (text[t] != cLiteral) {
      return false;
    }
    ++p, ++t;
  }
  return t == text.size();
}

void CExcludes::Add(const std::string& strGlob) {
  Glob glob{strGlob, false, false};
  while (glob.strPattern.size() > 1 && glob.strPattern.back() == '/') {
    glob.strPattern.pop_back();
    glob.bDirectoryOnly = true;
  }
  // Looked up after the trailing slashes are gone, so "build/" still matches by name at any depth,
  // while "/build" is tied to the root and stored as "build".
  glob.bAnchored = glob.strPattern.find('/') != std::string::npos;
  if (glob.bAnchored && glob.strPattern.front() == '/') {
    glob.strPattern.erase(0, 1);
  }
  m_vecGlobs.push_back(std::move(glob));
}

bool CExcludes::Excludes(std::string_view strRelative, std::string_view strName,
                         bool bDirectory) const {
  for (const Glob& glob : m_vecGlobs) {
    if (glob.bDirectoryOnly && !bDirectory) {
      continue;
    }
    if (GlobMatch(glob.strPattern, glob.bAnchored ? strRelative : strName)) {
      return true;
    }
  }
  return false;
}

bool CExcludes::ExcludesPath(std::string_view strPath, std::size_t nRootLength,
                             bool bDirectory) const {
  if (m_vecGlobs.empty()) {
    return false;
  }
  // The clamp keeps substr() from throwing when the path is shorter than the root. With root
  // "/srv/www", "/srv/www/a/b" gives the relative path "a/b" and the name "b".
  std::string_view relative = strPath.substr(std::min(strPath.size(), nRootLength));
  while (!relative.empty() && relative.front() == '/') {
    relative.remove_prefix(1);
  }
  const std::size_t nSlash = strPath.rfind('/');
  const std::string_view name =
      nSlash == std::string_view::npos ? strPath : strPath.substr(nSlash + 1);
  return Excludes(relative, name, bDirectory);
}

}  // namespace vulfix_scan
