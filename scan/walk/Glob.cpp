/*
 * Compiles globs into state machines held as bit sets, and builds the exclusion test on them.
 * Tokens() cuts a pattern into steps; the CGlob constructor numbers their states and fills one row
 * of masks per byte value; Matches() then moves the set of live states over the text with shifts,
 * only reading those tables. CheckGlob() shares ParseClass() with Tokens(), so both agree on where
 * a class ends. CExcludes chooses, glob by glob, whether the entry's name or its relative path is
 * matched.
 */
#include "walk/Glob.h"

#include <algorithm>
#include <bitset>

namespace vulfix_scan {

namespace {

using ByteSet = std::bitset<256>;

ByteSet AllBut(unsigned char c) {
  ByteSet set;
  set.set();
  set.reset(c);
  return set;
}

// Parses a [...] class at the start of `pattern` into `set` (never holding '/'); returns its
// length, or 0 when the bracket is not closed (it is then an ordinary byte).
std::size_t ParseClass(std::string_view pattern, ByteSet& set) {
  std::size_t i = 1;
  const bool bNegated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (bNegated) {
    ++i;
  }
  ByteSet listed;
  for (bool bFirst = true; i < pattern.size(); ++i, bFirst = false) {
    // A ']' in first place, also right after the negation, is a member: "[]a]" takes ']' and 'a'.
    if (pattern[i] == ']' && !bFirst) {
      set = bNegated ? ~listed : listed;
      // Removed after the negation, since "[!a]" would otherwise take '/' and let a class cross
      // into the next segment.
      set.reset('/');
      return i + 1;
    }
    char cLow = pattern[i];
    if (cLow == '\\' && i + 1 < pattern.size()) {
      cLow = pattern[++i];
    }
    char cHigh = cLow;
    // A '-' just before the closing ']' is no range: "[a-]" takes 'a' and '-'.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      cHigh = pattern[i + 2];
      i += 2;
    }
    // The counter is wider than a byte so that a range ending at 255 terminates. A reversed range
    // such as "[z-a]" adds nothing.
    for (unsigned c = static_cast<unsigned char>(cLow); c <= static_cast<unsigned char>(cHigh);
         ++c) {
      listed.set(c);
    }
  }
  return 0;
}

// One step of the pattern, as the states it adds.
struct Token {
  enum Kind { kByte, kStar, kAny, kSegments } eKind;
  ByteSet set;  // kByte: the bytes it takes
};

// Turns the pattern into steps from left to right. The "**" forms are tried before the single '*',
// because they count only at the start of a segment.
std::vector<Token> Tokens(std::string_view pattern) {
  std::vector<Token> vecTokens;
  bool bSegmentStart = true;  // at the start, or just after a '/' that is not quoted
  for (std::size_t p = 0; p < pattern.size();) {
    const std::string_view rest = pattern.substr(p);
    if (bSegmentStart && rest == "**") {
      vecTokens.push_back({Token::kAny, {}});
      break;
    }
    if (bSegmentStart && rest.substr(0, 3) == "**/") {
      vecTokens.push_back({Token::kSegments, {}});
      p += 3;
      continue;
    }
    const char c = pattern[p];
    if (rest == "/**") {
      vecTokens.push_back({Token::kByte, ByteSet().set('/')});
      vecTokens.push_back({Token::kAny, {}});
      break;
    }
    bSegmentStart = false;
    if (c == '*') {
      // A run of stars inside a segment, as in "a**b", means the same as one star and costs one
      // state.
      while (p < pattern.size() && pattern[p] == '*') {
        ++p;
      }
      vecTokens.push_back({Token::kStar, {}});
      continue;
    }
    if (c == '?') {
      vecTokens.push_back({Token::kByte, AllBut('/')});
      ++p;
      continue;
    }
    if (c == '[') {
      ByteSet set;
      // On length 0 the '[' falls through to the literal case below and stands for itself.
      if (const std::size_t nLength = ParseClass(rest, set); nLength != 0) {
        vecTokens.push_back({Token::kByte, set});
        p += nLength;
        continue;
      }
    }
    char cLiteral = c;
    // A quoted byte leaves bSegmentStart false, even when it is '/'. A '\' that ends the pattern
    // takes the other branch and is a literal.
    if (c == '\\' && p + 1 < pattern.size()) {
      cLiteral = pattern[++p];
    } else {
      bSegmentStart = c == '/';
    }
    vecTokens.push_back({Token::kByte, ByteSet().set(static_cast<unsigned char>(cLiteral))});
    ++p;
  }
  return vecTokens;
}

// nWord0 is the first word of the row: bit 70 of a row lands in its second word, at position 6.
void SetBit(std::vector<std::uint64_t>& vecWords, std::size_t nWord0, std::size_t nBit) {
  vecWords[nWord0 + nBit / 64] |= std::uint64_t{1} << (nBit % 64);
}

// `vecOut` |= `vecIn` & `vecMask` shifted up by `nShift` (1 or 2) states.
void OrShifted(std::uint64_t* pOut, const std::uint64_t* pIn, const std::uint64_t* pMask,
               std::size_t nWords, unsigned nShift) {
  std::uint64_t nCarry = 0;
  for (std::size_t w = 0; w < nWords; ++w) {
    const std::uint64_t n = pIn[w] & pMask[w];
    pOut[w] |= (n << nShift) | nCarry;
    // The bits pushed out at the top of this word enter the next one at the bottom. nShift must
    // not be 0, as a shift by 64 is undefined.
    nCarry = n >> (64 - nShift);
  }
}

}  // namespace

CGlob::CGlob(std::string_view pattern) {
  const std::vector<Token> vecTokens = Tokens(pattern);
  std::size_t nStates = 0;
  for (const Token& token : vecTokens) {
    nStates += token.eKind == Token::kSegments ? 2 : 1;
  }
  m_nFinal = nStates;
  // The final state needs a bit too, hence the extra word: 63 states fit in one word, 64 take two.
  m_nWords = nStates / 64 + 1;
  m_vecAdvance.assign(256 * m_nWords, 0);
  m_vecStay.assign(256 * m_nWords, 0);
  m_vecSkip1.assign(m_nWords, 0);
  m_vecSkip2.assign(m_nWords, 0);
  std::size_t nState = 0;
  for (const Token& token : vecTokens) {
    for (unsigned c = 0; c < 256; ++c) {
      switch (token.eKind) {
        case Token::kByte:
          if (token.set.test(c)) {
            SetBit(m_vecAdvance, c * m_nWords, nState);
          }
          break;
        case Token::kStar:
          if (c != '/') {
            SetBit(m_vecStay, c * m_nWords, nState);
          }
          break;
        case Token::kAny:
          SetBit(m_vecStay, c * m_nWords, nState);
          break;
        case Token::kSegments:  // "" or any run of bytes that ends in '/'
          SetBit(m_vecStay, c * m_nWords, nState + 1);
          if (c == '/') {
            SetBit(m_vecAdvance, c * m_nWords, nState + 1);
          }
          break;
      }
    }
    if (token.eKind == Token::kSegments) {
      SetBit(m_vecSkip1, 0, nState);
      SetBit(m_vecSkip2, 0, nState);
      nState += 2;
    } else {
      // A star may match nothing, so its state can be left without a byte; a kByte state cannot.
      if (token.eKind != Token::kByte) {
        SetBit(m_vecSkip1, 0, nState);
      }
      ++nState;
    }
  }
}

bool CGlob::Matches(std::string_view text) const {
  if (m_nWords == 1) {  // the common case, a pattern of fewer than 64 states, in one word
    const std::uint64_t nSkip1 = m_vecSkip1[0];
    const std::uint64_t nSkip2 = m_vecSkip2[0];
    auto close = [&](std::uint64_t nSet) {
      for (;;) {
        const std::uint64_t nClosed = nSet | ((nSet & nSkip1) << 1) | ((nSet & nSkip2) << 2);
        if (nClosed == nSet) {
          return nSet;
        }
        nSet = nClosed;
      }
    };
    // Bit s is set while the bytes read so far can lead to state s. For "*.c" on "a.c" the closed
    // sets are 0b011, 0b011 after 'a', 0b111 after '.', and 0b1011 after 'c'; bit 3 is final, so
    // it matches.
    std::uint64_t nSet = close(1);
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      nSet = ((nSet & m_vecAdvance[u]) << 1) | (nSet & m_vecStay[u]);
      // With no live state left, no further byte can bring one back.
      if (nSet == 0) {
        return false;
      }
      nSet = close(nSet);
    }
    return ((nSet >> m_nFinal) & 1) != 0;
  }
  constexpr std::size_t kInlineWords = 8;
  // Two sets of up to 8 words, the live one and the scratch copy for close(), which covers
  // patterns of up to 511 states; longer ones use the heap.
  std::uint64_t inlineWords[2 * kInlineWords];
  std::vector<std::uint64_t> vecHeap;
  std::uint64_t* pNow = inlineWords;
  if (m_nWords > kInlineWords) {
    vecHeap.assign(2 * m_nWords, 0);
    pNow = vecHeap.data();
  }
  std::uint64_t* pScratch = pNow + m_nWords;
  const std::size_t nWords = m_nWords;
  // Adds the states reached from those in `pSet` without a byte; the moves only go forward, so
  // a pass per state at most, and in practice one or two.
  auto close = [&](std::uint64_t* pSet) {
    for (;;) {
      std::uint64_t* pBefore = pScratch;
      std::copy(pSet, pSet + nWords, pBefore);
      OrShifted(pSet, pBefore, m_vecSkip1.data(), nWords, 1);
      OrShifted(pSet, pBefore, m_vecSkip2.data(), nWords, 2);
      if (std::equal(pSet, pSet + nWords, pBefore)) {
        return;
      }
    }
  };
  // The inline array starts uninitialised, so the live set is cleared before state 0 is put in.
  std::fill(pNow, pNow + nWords, 0);
  pNow[0] = 1;
  close(pNow);
  for (const char c : text) {
    const std::size_t nRow = static_cast<unsigned char>(c) * nWords;
    const std::uint64_t* pAdvance = m_vecAdvance.data() + nRow;
    const std::uint64_t* pStay = m_vecStay.data() + nRow;
    std::uint64_t nAny = 0;
    std::uint64_t nCarry = 0;
    for (std::size_t w = 0; w < nWords; ++w) {
      const std::uint64_t nMoving = pNow[w] & pAdvance[w];
      const std::uint64_t nWord = (nMoving << 1) | nCarry | (pNow[w] & pStay[w]);
      // A move out of state 63 of this word arrives at bit 0 of the next. The update can be done
      // in place, as a word depends only on its own old value and this carry.
      nCarry = nMoving >> 63;
      pNow[w] = nWord;
      nAny |= nWord;
    }
    if (nAny == 0) {
      return false;
    }
    close(pNow);
  }
  return ((pNow[m_nFinal / 64] >> (m_nFinal % 64)) & 1) != 0;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  return CGlob(pattern).Matches(text);
}

// Follows the same quoting and class rules as Tokens(), but reports the two forms that Tokens()
// quietly takes as literals.
Status CheckGlob(std::string_view pattern) {
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '\\') {
      if (p + 1 == pattern.size()) {
        return Status::Failure("a '\\' with nothing after it to quote");
      }
      ++p;
    } else if (pattern[p] == '[') {
      ByteSet set;
      const std::size_t nLength = ParseClass(pattern.substr(p), set);
      if (nLength == 0) {
        return Status::Failure(
            "a '[' that no ']' closes (a ']' just after '[' or \"[!\" stands for itself; "
            "write \\[ for a '[')");
      }
      // Lands on the closing ']', which the loop's own increment then passes.
      p += nLength - 1;
    }
  }
  return {};
}

void CExcludes::Add(const std::string& strGlob) {
  std::string strPattern = strGlob;
  bool bDirectoryOnly = false;
  // Trailing slashes go before the test for '/', so "src/" is still matched by name, at any depth,
  // but against directories only. The size test keeps a lone "/" from being emptied here.
  while (strPattern.size() > 1 && strPattern.back() == '/') {
    strPattern.pop_back();
    bDirectoryOnly = true;
  }
  const bool bAnchored = strPattern.find('/') != std::string::npos;
  // The leading '/' has done its work by anchoring the glob; relative paths carry none, so it must
  // go for "/src" to match "src".
  if (bAnchored && strPattern.front() == '/') {
    strPattern.erase(0, 1);
  }
  m_vecGlobs.push_back({CGlob(strPattern), bAnchored, bDirectoryOnly});
}

// One matching glob is enough, so the order in which globs were added does not change the answer.
bool CExcludes::Excludes(std::string_view strRelative, std::string_view strName,
                         bool bDirectory) const {
  for (const Glob& glob : m_vecGlobs) {
    if (glob.bDirectoryOnly && !bDirectory) {
      continue;
    }
    if (glob.glob.Matches(glob.bAnchored ? strRelative : strName)) {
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
  // The length is capped because substr() throws when it starts past the end. With root "/r",
  // "/r/a/b" gives "a/b" here and the name "b" below.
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
