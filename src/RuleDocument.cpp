#include "RuleDocument.h"

#include "ThrowingAllocator.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vulfix {
namespace {

// A string member read without an escape: its bytes as they stand in the text, handed to the
// handler in place of a copy on the reader's stack. Set by the string scan, taken by the handler.
// With ValueTexts::kChecked, it also carries whether the string being read is a rule's value that
// is passed over: checked as the reader checks it, and never copied.
struct RawString {
  const char* pData = nullptr;
  std::size_t nLength = 0;
  bool bSet = false;
  bool bPassNext = false;  // the next string read is a member's value (set by the handler)
  bool bPassing = false;   // the string being read is passed over (set by the string scan)
};

// The text of a rule document as the reader sees it: bytes up to a NUL, read in place. Every read
// stays within [begin, end], where *end is the NUL a std::string always ends in: the vector scans
// below load 16 bytes only where 16 remain, and read the rest one byte at a time. (RapidJSON's own
// scans for a StringStream load aligned blocks that pass the end by up to 15 bytes.)
class CTextStream {
 public:
  using Ch = char;

  CTextStream(const char* pBegin, const char* pEnd, RawString* pRaw)
      : m_pAt(pBegin), m_pBegin(pBegin), m_pEnd(pEnd), m_pRaw(pRaw) {}

  Ch Peek() const { return *m_pAt; }
  Ch Take() { return *m_pAt++; }
  std::size_t Tell() const { return static_cast<std::size_t>(m_pAt - m_pBegin); }

  // Never written to: the reader copies strings to its own stack.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  // Moves past the whitespace that stands here.
  void SkipWhitespace();
  // Moves to the first byte from here that is a quote, a backslash or below 0x20 (the NUL at the
  // end is one), copying the bytes passed over into `out` (an object with Push(n) -> char*
  // and Length()). When the string reaches its closing quote without an escape and nothing
  // was copied yet, the bytes are offered as a RawString instead of being copied.
  template <class StackStream>
  void ScanUnescaped(StackStream& out);

 private:
  const char* FindSpecial(const char* p) const;
  // From `p`, hands `out` (an object with Plain(p, n) and Escaped(c)) the bytes of the string in
  // order: runs of plain bytes, and what each escape of one character stands for. Stops at the
  // first byte the reader must see itself: the closing quote, a \u escape, a control character
  // (the NUL at the end is one) or a backslash that begins no escape, and returns where that is.
  template <class Out>
  const char* ScanString(const char* p, Out& out) const;

  const char* m_pAt;
  const char* m_pBegin;
  const char* m_pEnd;  // the NUL after the text's last byte
  RawString* m_pRaw;
};

bool IsWhitespace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

void CTextStream::SkipWhitespace() {
  const char* p = m_pAt;
  if (!IsWhitespace(*p)) {
    return;  // the common case: a token follows at once
  }
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i ret = _mm_set1_epi8('\r');
  const __m128i tab = _mm_set1_epi8('\t');
  while (m_pEnd + 1 - p >= 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i white =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(s, space), _mm_cmpeq_epi8(s, newline)),
                     _mm_or_si128(_mm_cmpeq_epi8(s, ret), _mm_cmpeq_epi8(s, tab)));
    const unsigned nOther = ~static_cast<unsigned>(_mm_movemask_epi8(white)) & 0xFFFFu;
    if (nOther != 0) {
      m_pAt = p + __builtin_ctz(nOther);
      return;
    }
    p += 16;
  }
#endif
  while (IsWhitespace(*p)) {  // ends at the NUL at the latest
    ++p;
  }
  m_pAt = p;
}

const char* CTextStream::FindSpecial(const char* p) const {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (m_pEnd + 1 - p >= 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // s <= 0x1F exactly when max(s, 0x1F) == 0x1F, unsigned.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(s, quote), _mm_cmpeq_epi8(s, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(s, control), control));
    const auto nSpecial = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (nSpecial != 0) {
      return p + __builtin_ctz(nSpecial);
    }
    p += 16;
  }
#endif
  while (*p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) {
    ++p;  // ends at the NUL at the latest
  }
  return p;
}

// What an escape of one character stands for, or NUL for what the reader must see itself: a \u
// escape, or a backslash that begins no escape.
char SimpleEscape(char cLetter) {
  switch (cLetter) {
    case '"':
    case '\\':
    case '/':
      return cLetter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return '\0';
  }
}

template <class Out>
const char* CTextStream::ScanString(const char* p, Out& out) const {
  const char* pPlain = p;  // the first byte not yet handed to `out`
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (m_pEnd + 1 - p >= 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(s, quote), _mm_cmpeq_epi8(s, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(s, control), control));
    auto nSpecial = static_cast<unsigned>(_mm_movemask_epi8(special));
    std::size_t nNext = 16;  // where the next block starts: past the letter of an escape
    while (nSpecial != 0) {
      const auto nAt = static_cast<unsigned>(__builtin_ctz(nSpecial));
      nSpecial &= nSpecial - 1;
      const char* const pAt = p + nAt;
      // A backslash is not the NUL at the end, so its letter is at most that NUL.
      const char cEscaped = *pAt == '\\' ? SimpleEscape(pAt[1]) : '\0';
      out.Plain(pPlain, static_cast<std::size_t>(pAt - pPlain));
      if (cEscaped == '\0') {
        return pAt;
      }
      out.Escaped(cEscaped);
      pPlain = pAt + 2;
      if (nAt + 1 < 16) {
        nSpecial &= ~(1u << (nAt + 1));  // the letter, a quote or a backslash itself
      } else {
        nNext = 17;
      }
    }
    p += nNext;
  }
#endif
  for (;;) {  // ends at the NUL at the latest
    if (*p == '\\') {
      const char cEscaped = SimpleEscape(p[1]);
      if (cEscaped == '\0') {
        break;
      }
      out.Plain(pPlain, static_cast<std::size_t>(p - pPlain));
      out.Escaped(cEscaped);
      p += 2;
      pPlain = p;
    } else if (*p == '"' || static_cast<unsigned char>(*p) < 0x20) {
      break;
    } else {
      ++p;
    }
  }
  out.Plain(pPlain, static_cast<std::size_t>(p - pPlain));
  return p;
}

template <class StackStream>
void CTextStream::ScanUnescaped(StackStream& out) {
  if (m_pRaw != nullptr &&
      (m_pRaw->bPassing || (m_pRaw->bPassNext && out.Length() == 0 && *m_pAt != '"' &&
                            *m_pAt != '\\' && static_cast<unsigned char>(*m_pAt) >= 0x20))) {
    // A value passed over. Its first byte is a character of its own, so the value is not empty
    // whatever follows; what the reader must still decode (a \u escape) it decodes, and calls
    // this again after it.
    struct Nowhere {
      void Plain(const char*, std::size_t) {}
      void Escaped(char) {}
    } nowhere;
    m_pRaw->bPassing = true;
    m_pAt = ScanString(m_pAt, nowhere);
    return;
  }
  const char* const pStart = m_pAt;
  const char* const pStop = FindSpecial(pStart);
  if (*pStop == '"' && out.Length() == 0 && m_pRaw != nullptr) {
    // The whole string, unescaped: no copy is needed.
    m_pRaw->pData = pStart;
    m_pRaw->nLength = static_cast<std::size_t>(pStop - pStart);
    m_pRaw->bSet = true;
    m_pAt = pStop;
    return;
  }
  // Copied, with the escapes of one character decoded on the way; the reader decodes the rest.
  struct Copy {
    StackStream& out;
    void Plain(const char* pFrom, std::size_t nBytes) {
      if (nBytes != 0) {
        std::memcpy(out.Push(static_cast<rapidjson::SizeType>(nBytes)), pFrom, nBytes);
      }
    }
    void Escaped(char c) { out.Put(c); }
  } copy{out};
  copy.Plain(pStart, static_cast<std::size_t>(pStop - pStart));
  m_pAt = *pStop == '\\' ? ScanString(pStop, copy) : pStop;
}

}  // namespace
}  // namespace vulfix

// Both are read through a copy while the reader reads a string, and written back after: while the
// handler hears of a name, the stream still stands at the name's opening quote.
template <>
struct rapidjson::StreamTraits<vulfix::CTextStream> {
  enum { copyOptimization = 1 };
};

namespace rapidjson {

template <>
inline void SkipWhitespace(vulfix::CTextStream& input) {
  input.SkipWhitespace();
}

}  // namespace rapidjson

namespace vulfix {

void IRuleSink::OnSkipped(const std::string& /*strKey*/, SkipReason /*eReason*/) {}
void IRuleSink::OnMemberName(std::size_t /*nNameStart*/) {}

namespace {

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CThrowingAllocator>;

}  // namespace
}  // namespace vulfix

// The reader's string scan for a CTextStream: the reader calls it at the start of a string and
// after each escape, before it reads the next byte itself.
namespace rapidjson {
template <>
template <>
inline void
vulfix::Reader::ScanCopyUnescapedString<vulfix::CTextStream, vulfix::Reader::StackStream<char>>(
    vulfix::CTextStream& input, vulfix::Reader::StackStream<char>& output) {
  input.ScanUnescaped(output);
}
}  // namespace rapidjson

namespace vulfix {
namespace {

// Numbers are checked against the grammar and handed over as text, never converted.
constexpr unsigned kParseFlags =
    rapidjson::kParseDefaultFlags | rapidjson::kParseNumbersAsStringsFlag;

std::size_t LengthToNul(const char* pszText, std::size_t nLength) {
  const void* pNul = std::memchr(pszText, '\0', nLength);
  return pNul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pNul) - pszText)
                         : nLength;
}

// Turns the reader's events into rules. Depth 0 is outside the root, depth 1 inside the root
// object, where every value event is the value of the member named by the last key.
template <class InputStream>
class CRuleHandler {
 public:
  CRuleHandler(IRuleSink& sink, const InputStream& input, RawString& raw, ValueTexts eValues)
      : m_sink(sink), m_input(input), m_raw(raw), m_bPassValues(eValues == ValueTexts::kChecked) {}

  ParseStatus Failure() const { return m_eFailure; }

  bool Null() { return Scalar(); }
  bool Bool(bool) { return Scalar(); }
  bool Int(int) { return Scalar(); }
  bool Uint(unsigned) { return Scalar(); }
  bool Int64(int64_t) { return Scalar(); }
  bool Uint64(uint64_t) { return Scalar(); }
  bool Double(double) { return Scalar(); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Scalar(); }

  bool String(const char* pszText, rapidjson::SizeType nLength, bool) {
    const bool bPassed = m_raw.bPassing;
    m_raw.bPassing = false;
    const std::string_view text = TakeText(pszText, nLength);
    if (m_nDepth != 1) {
      return Scalar();  // the root itself, or a string inside a member's value
    }
    m_raw.bPassNext = false;
    if (m_strKey.empty()) {
      m_sink.OnSkipped(m_strKey, SkipReason::kEmptyName);
      return true;
    }
    if (bPassed) {
      m_sink.OnRule(m_strKey, {});  // not empty: see CTextStream::ScanUnescaped()
      return true;
    }
    const std::string_view rule = text.substr(0, LengthToNul(text.data(), text.size()));
    if (rule.empty()) {
      m_sink.OnSkipped(m_strKey, SkipReason::kEmptyValue);
      return true;
    }
    m_sink.OnRule(m_strKey, m_bPassValues ? std::string_view() : rule);
    return true;
  }

  bool Key(const char* pszText, rapidjson::SizeType nLength, bool) {
    const std::string_view text = TakeText(pszText, nLength);
    if (m_nDepth == 1) {
      m_strKey.assign(text.data(), LengthToNul(text.data(), text.size()));
      m_sink.OnMemberName(m_input.Tell());  // the opening quote: see CTextStream
      m_raw.bPassNext = m_bPassValues;
    }
    return true;
  }

  bool StartObject() {
    if (m_nDepth == 1) {
      SkipNonString();
    }
    return Enter();
  }

  bool StartArray() {
    if (m_nDepth == 0) {
      return Fail(ParseStatus::kRootNotObject);
    }
    if (m_nDepth == 1) {
      SkipNonString();
    }
    return Enter();
  }

  bool EndObject(rapidjson::SizeType) { return Leave(); }
  bool EndArray(rapidjson::SizeType) { return Leave(); }

 private:
  // The string the reader just read: in place in the text when it had no escape, else the copy
  // the reader made.
  std::string_view TakeText(const char* pszText, rapidjson::SizeType nLength) {
    if (!m_raw.bSet) {
      return std::string_view(pszText, nLength);
    }
    m_raw.bSet = false;
    return std::string_view(m_raw.pData, m_raw.nLength);
  }

  bool Scalar() {
    if (m_nDepth == 0) {
      return Fail(ParseStatus::kRootNotObject);
    }
    if (m_nDepth == 1) {
      SkipNonString();
    }
    return true;
  }

  void SkipNonString() {
    m_raw.bPassNext = false;
    m_sink.OnSkipped(m_strKey, m_strKey.empty() ? SkipReason::kEmptyName : SkipReason::kNotString);
  }

  bool Enter() {
    if (++m_nDepth > kMaxRuleDocumentDepth) {
      return Fail(ParseStatus::kTooDeep);
    }
    return true;
  }

  bool Leave() {
    --m_nDepth;
    return true;
  }

  bool Fail(ParseStatus eFailure) {
    m_eFailure = eFailure;
    return false;
  }

  IRuleSink& m_sink;
  const InputStream& m_input;  // where the reader is, for OnMemberName()
  RawString& m_raw;
  const bool m_bPassValues;  // values are checked, not read (ValueTexts::kChecked)
  unsigned m_nDepth = 0;
  std::string m_strKey;  // the name of the member being read, at depth 1; its buffer is reused
  ParseStatus m_eFailure = ParseStatus::kOk;
};

// The length of the text the reader will see: up to its first NUL, or its whole size. Looks no
// further than one byte past kMaxRuleDocumentBytes.
std::size_t ReadableLength(const std::string& strText) {
  const std::size_t nLook = std::min(strText.size(), kMaxRuleDocumentBytes + 1);
  const void* pNul = std::memchr(strText.data(), '\0', nLook);
  return pNul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pNul) - strText.data())
                         : nLook;
}

bool IsNumberCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The offset of the first run of number characters longer than kMaxNumberLength that stands
// outside a string, or npos. Strings are skipped whole, so a long run of digits inside one is
// no number. Only the verdict on valid JSON matters: a text that this misreads is rejected by
// the parser anyway.
std::size_t FindOverlongNumber(const char* pText, std::size_t nLength) {
  std::size_t nRun = 0;
  for (std::size_t i = 0; i < nLength; ++i) {
    if (pText[i] == '"') {
      // Skip to the closing quote: the first one not escaped by an odd run of backslashes.
      for (;;) {
        const void* pQuote = std::memchr(pText + i + 1, '"', nLength - i - 1);
        if (pQuote == nullptr) {
          return std::string::npos;
        }
        i = static_cast<std::size_t>(static_cast<const char*>(pQuote) - pText);
        std::size_t nBackslashes = 0;
        while (pText[i - 1 - nBackslashes] == '\\') {
          ++nBackslashes;
        }
        if (nBackslashes % 2 == 0) {
          break;
        }
      }
      nRun = 0;
    } else if (!IsNumberCharacter(pText[i])) {
      nRun = 0;
    } else if (++nRun > kMaxNumberLength) {
      return i + 1 - nRun;
    }
  }
  return std::string::npos;
}

// Reads the text, skipping first each of the byte-order-mark bytes EF, BB and BF that stands at
// its start, as Document::Parse(const char*, size_t) does. Offsets count from the
// start of the text, the mark included.
ParseOutcome ReadDocument(const std::string& strText, IRuleSink& sink, ValueTexts eValues) {
  RawString raw;
  CTextStream input(strText.data(), strText.data() + strText.size(), &raw);
  for (const unsigned nMark : {0xEFu, 0xBBu, 0xBFu}) {
    if (static_cast<unsigned char>(input.Peek()) == nMark) {
      input.Take();
    }
  }
  CRuleHandler<CTextStream> handler(sink, input, raw, eValues);
  Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(input, handler);
  ParseOutcome outcome;
  if (!result) {
    outcome.nOffset = result.Offset();
    outcome.eStatus = handler.Failure();
    if (outcome.eStatus == ParseStatus::kTooDeep) {
      --outcome.nOffset;  // the reader stands past the bracket that went too deep
    }
    if (outcome.eStatus == ParseStatus::kOk) {
      outcome.eStatus = ParseStatus::kSyntaxError;
      outcome.eCode = result.Code();
    }
  }
  return outcome;
}

}  // namespace

ParseOutcome ParseRuleDocument(const std::string& strText, IRuleSink& sink, ValueTexts eValues) {
  ParseOutcome outcome;
  if (strText.size() > kMaxNumberLength) {  // only such a text can reach the reader's limits
    const std::size_t nLength = ReadableLength(strText);
    if (nLength > kMaxRuleDocumentBytes) {
      outcome.eStatus = ParseStatus::kTooLarge;
      return outcome;
    }
    if (nLength > kMaxNumberLength) {
      const std::size_t nNumber = FindOverlongNumber(strText.data(), nLength);
      if (nNumber != std::string::npos) {
        outcome.eStatus = ParseStatus::kNumberTooLong;
        outcome.nOffset = nNumber;
        return outcome;
      }
    }
  }

  // The text up to its first NUL (a std::string always ends in one), read in place.
  return ReadDocument(strText, sink, eValues);
}

}  // namespace vulfix
