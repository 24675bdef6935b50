#include "RuleDocument.h"

#include "ThrowingAllocator.h"

#include <algorithm>
#include <cstring>
#include <utility>

// RAPIDJSON_SSE2, where the build sets it, makes the reader skip whitespace and scan strings 16
// bytes at a time, for a rapidjson::StringStream. Those reads are aligned, so they stay within
// the page that holds the text's NUL, but they pass it by up to 15 bytes, which AddressSanitizer
// reports: the build leaves the scans off under it.
#if defined(RAPIDJSON_SSE2) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#error "RAPIDJSON_SSE2 reads past the text's NUL, which AddressSanitizer reports: build without it"
#endif
#endif
#if defined(RAPIDJSON_SSE2) && defined(__SANITIZE_ADDRESS__)
#error "RAPIDJSON_SSE2 reads past the text's NUL, which AddressSanitizer reports: build without it"
#endif

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#if defined(RAPIDJSON_SSE2)
#include <emmintrin.h>
#endif

namespace vulfix {
namespace {

// A rapidjson::StringStream in all but its type, which the reader's SSE2 scans are not written
// for: it reads every byte as the reader does without them.
struct CByteStream : rapidjson::StringStream {
  explicit CByteStream(const char* pszText) : rapidjson::StringStream(pszText) {}
};

}  // namespace
}  // namespace vulfix

// Both streams are read through a copy while the reader reads a string, and written back after:
// while the handler hears of a name, the stream still stands at the name's opening quote.
template <>
struct rapidjson::StreamTraits<vulfix::CByteStream> {
  enum { copyOptimization = 1 };
};
static_assert(rapidjson::StreamTraits<rapidjson::StringStream>::copyOptimization,
              "OnMemberName() takes the name's opening quote from where the stream stands");

namespace vulfix {

void IRuleSink::OnSkipped(const std::string& /*strKey*/, SkipReason /*eReason*/) {}
void IRuleSink::OnMemberName(std::size_t /*nNameStart*/) {}

namespace {

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CThrowingAllocator>;

// Numbers are checked against the grammar and handed over as text, never converted.
constexpr unsigned kParseFlags =
    rapidjson::kParseDefaultFlags | rapidjson::kParseNumbersAsStringsFlag;

std::size_t LengthToNul(const char* pszText, rapidjson::SizeType nLength) {
  const void* pNul = std::memchr(pszText, '\0', nLength);
  return pNul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pNul) - pszText)
                         : nLength;
}

// Turns the reader's events into rules. Depth 0 is outside the root, depth 1 inside the root
// object, where every value event is the value of the member named by the last key.
template <class InputStream>
class CRuleHandler {
 public:
  CRuleHandler(IRuleSink& sink, const InputStream& input) : m_sink(sink), m_input(input) {}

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
    if (m_nDepth != 1) {
      return Scalar();  // the root itself, or a string inside a member's value
    }
    if (m_strKey.empty()) {
      m_sink.OnSkipped(m_strKey, SkipReason::kEmptyName);
      return true;
    }
    const std::size_t nRuleLength = LengthToNul(pszText, nLength);
    if (nRuleLength == 0) {
      m_sink.OnSkipped(m_strKey, SkipReason::kEmptyValue);
      return true;
    }
    m_sink.OnRule(m_strKey, std::string_view(pszText, nRuleLength));
    return true;
  }

  bool Key(const char* pszText, rapidjson::SizeType nLength, bool) {
    if (m_nDepth == 1) {
      m_strKey.assign(pszText, LengthToNul(pszText, nLength));
      m_sink.OnMemberName(m_input.Tell());  // the opening quote: see CByteStream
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

// Whether the text the reader sees, up to its first NUL, holds a byte from 0x1A to 0x1F. The
// reader's SSE2 string scan takes those for ordinary bytes (it stops only below 0x1A), so a string
// holding one unescaped would pass where the reader without the scan rejects it: such a text is
// read byte by byte.
bool HoldsBytesTheScanMisses(const std::string& strText) {
#if defined(RAPIDJSON_SSE2)
  const char* p = strText.data();
  const char* const pEnd = p + strText.size();
  const __m128i low = _mm_set1_epi8(0x1A - 0x80);
  const __m128i high = _mm_set1_epi8(0x1F - 0x80);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  for (; pEnd - p >= 16; p += 16) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes taken as signed after the flip: low <= c <= high.
    const __m128i c = _mm_xor_si128(raw, flip);
    const __m128i outside = _mm_or_si128(_mm_cmplt_epi8(c, low), _mm_cmpgt_epi8(c, high));
    const unsigned nMissed = ~static_cast<unsigned>(_mm_movemask_epi8(outside)) & 0xFFFFu;
    const auto nNul =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(raw, _mm_setzero_si128())));
    if ((nMissed | nNul) != 0) {
      // Whichever comes first decides: the reader sees nothing past a NUL.
      const unsigned nFirst = (nMissed | nNul) & (~(nMissed | nNul) + 1);
      return (nMissed & nFirst) != 0;
    }
  }
  for (; p != pEnd && *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x1A && static_cast<unsigned char>(*p) <= 0x1F) {
      return true;
    }
  }
  return false;
#else
  (void)strText;
  return false;
#endif
}

// Reads the text through `input`, skipping first each of the byte-order-mark bytes EF, BB and BF
// that stands at its start, as Document::Parse(const char*, size_t) does. Offsets count from the
// start of the text, the mark included.
template <class InputStream>
ParseOutcome ReadDocument(InputStream input, IRuleSink& sink) {
  for (const unsigned nMark : {0xEFu, 0xBBu, 0xBFu}) {
    if (static_cast<unsigned char>(input.Peek()) == nMark) {
      input.Take();
    }
  }
  CRuleHandler<InputStream> handler(sink, input);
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

ParseOutcome ParseRuleDocument(const std::string& strText, IRuleSink& sink) {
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

  // The text up to its first NUL (a std::string always ends in one), read in place, with the
  // reader's fastest scans unless they would misread it.
  if (HoldsBytesTheScanMisses(strText)) {
    return ReadDocument(CByteStream(strText.c_str()), sink);
  }
  return ReadDocument(rapidjson::StringStream(strText.c_str()), sink);
}

}  // namespace vulfix
