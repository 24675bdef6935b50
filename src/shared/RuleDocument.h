// Reading a rule document: the one parse routine shared by the plug-in and the host program.
//
// A rule document is a JSON object; each member whose name and value are non-empty strings is one
// rule (key = name, rule text = value). The verdict on the text is RapidJSON's with its default
// flags, restricted to an object root, with differences that keep any input safe: nesting deeper
// than kMaxRuleDocumentDepth is rejected, numbers are validated but never converted, and a text
// or a number too long for the reader's 32-bit counters is rejected before it is read.
#ifndef MORVILVULFIX_SRC_RULEDOCUMENT_H_
#define MORVILVULFIX_SRC_RULEDOCUMENT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <rapidjson/error/error.h>

namespace vulfix {

// The deepest nesting a rule document may have; the root object is level 1. A deeper document is
// rejected before the parser recurses any further.
inline constexpr unsigned kMaxRuleDocumentDepth = 64;

// The longest text the reader represents faithfully, counted up to the first NUL byte: its string
// lengths are 32-bit. A longer text is rejected before it is parsed.
inline constexpr std::size_t kMaxRuleDocumentBytes = 0xFFFFFFFFu;

// The longest number, in characters, a rule document may hold. The reader counts the digits of a
// fraction in an int, which overflows near 214,748,000 of them; a longer number is rejected before
// parsing. Only a text longer than this can hold one, so shorter texts are not looked at.
inline constexpr std::size_t kMaxNumberLength = 200000000;

// Why a member of the root object gave no rule.
enum class SkipReason {
  kEmptyName,   // the name is empty, or begins with an escaped NUL
  kEmptyValue,  // the value is an empty string, or begins with an escaped NUL
  kNotString,   // the value is a number, true, false, null, an array or an object
};

// Receives the members of the root object in document order while the text is parsed. Names and
// values arrive cut at their first NUL character. A sink may throw (std::bad_alloc, say): the
// parse stops and the exception leaves ParseRuleDocument with nothing leaked.
class IRuleSink {
 public:
  // One rule: both texts are non-empty (but for ValueTexts::kChecked, which gives no rule text).
  // They live in the parser's buffers, which are reused for the next member: copy what is to be
  // kept.
  virtual void OnRule(const std::string& strKey, std::string_view strRule) = 0;
  // A member that gave no rule. The default ignores it.
  virtual void OnSkipped(const std::string& strKey, SkipReason eReason);
  // Called for each member of the root object before its OnRule() or OnSkipped(), with the byte
  // offset of the opening quote of its name. The default ignores it.
  virtual void OnMemberName(std::size_t nNameStart);

 protected:
  ~IRuleSink() = default;
};

enum class ParseStatus {
  kOk,
  kSyntaxError,    // not one valid JSON text; see eCode
  kTooDeep,        // nested deeper than kMaxRuleDocumentDepth
  kRootNotObject,  // valid up to its root, which is not an object (null included)
  kTooLarge,       // longer than kMaxRuleDocumentBytes up to its first NUL; nOffset is 0
  kNumberTooLong,  // holds a number longer than kMaxNumberLength; nOffset is where it starts
};

struct ParseOutcome {
  ParseStatus eStatus = ParseStatus::kOk;
  // RapidJSON's error code when eStatus is kSyntaxError, kParseErrorNone otherwise.
  rapidjson::ParseErrorCode eCode = rapidjson::kParseErrorNone;
  // Byte offset into the text where the failure was detected; 0 when eStatus is kOk.
  std::size_t nOffset = 0;

  explicit operator bool() const { return eStatus == ParseStatus::kOk; }
};

// What a parse hands the sink of each rule's text.
enum class ValueTexts {
  kRead,     // the text, decoded
  kChecked,  // nothing: the text is checked as kRead checks it, and found not empty, but neither
             // decoded nor copied, so that a reader of the keys alone pays little for long texts
};

// Parses all strText.size() bytes of `strText`; a NUL byte counts as the end of the text. Members
// reach `sink` as they are read, so on a failure the sink may already have seen some of them: the
// caller decides what to keep. With ValueTexts::kChecked, OnRule() is given an empty rule text;
// the verdict, the offsets and the members told are those of kRead. Throws std::bad_alloc when
// memory runs out, and otherwise what the sink throws.
ParseOutcome ParseRuleDocument(const std::string& strText, IRuleSink& sink,
                               ValueTexts eValues = ValueTexts::kRead);

}  // namespace vulfix

#endif  // MORVILVULFIX_SRC_RULEDOCUMENT_H_
