#include "RuleDocument.h"

#include "ThrowingAllocator.h"

#include <cstring>
#include <utility>

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace vulfix {

void IRuleSink::OnSkipped(const std::string& /*strKey*/, SkipReason /*eReason*/) {}

namespace {

// The same stream Document::Parse(const char*, size_t) reads through: it skips each of the
// byte-order-mark bytes EF, BB and BF that stands at the start, and ends at the first NUL.
using InputStream = rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream>;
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
class CRuleHandler {
 public:
  explicit CRuleHandler(IRuleSink& sink) : m_sink(sink) {}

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
  unsigned m_nDepth = 0;
  std::string m_strKey;  // the name of the member being read, at depth 1; its buffer is reused
  ParseStatus m_eFailure = ParseStatus::kOk;
};

}  // namespace

ParseOutcome ParseRuleDocument(const std::string& strText, IRuleSink& sink) {
  rapidjson::MemoryStream memory(strText.data(), strText.size());
  InputStream input(memory);
  CRuleHandler handler(sink);
  Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(input, handler);

  ParseOutcome outcome;
  if (!result) {
    outcome.nOffset = result.Offset();
    outcome.eStatus = handler.Failure();
    if (outcome.eStatus == ParseStatus::kOk) {
      outcome.eStatus = ParseStatus::kSyntaxError;
      outcome.eCode = result.Code();
    }
  }
  return outcome;
}

}  // namespace vulfix
