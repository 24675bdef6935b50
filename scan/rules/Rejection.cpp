#include "rules/Rejection.h"

#include <algorithm>
#include <string>

#include <rapidjson/error/en.h>

namespace vulfix_scan {

namespace {

// Why a document was rejected, in words.
std::string RejectionReason(const vulfix::ParseOutcome& outcome) {
  switch (outcome.eStatus) {
    case vulfix::ParseStatus::kSyntaxError:
      return rapidjson::GetParseError_En(outcome.eCode);
    case vulfix::ParseStatus::kTooDeep:
      return "nested deeper than " + std::to_string(vulfix::kMaxRuleDocumentDepth) + " levels";
    case vulfix::ParseStatus::kRootNotObject:
      return "the root is not an object";
    case vulfix::ParseStatus::kTooLarge:
      return "the document is longer than " + std::to_string(vulfix::kMaxRuleDocumentBytes) +
             " bytes, the most the parser can read";
    case vulfix::ParseStatus::kNumberTooLong:
      return "a number longer than " + std::to_string(vulfix::kMaxNumberLength) +
             " characters, the most the parser can read";
    case vulfix::ParseStatus::kOk:
      break;
  }
  return "accepted";
}

}  // namespace

Rejection PlaceRejection(const std::string& strText, const vulfix::ParseOutcome& outcome) {
  Rejection rejection;
  rejection.strMessage = RejectionReason(outcome);
  // Said as vulfix-scan says everything: no full stop at the end.
  while (!rejection.strMessage.empty() && rejection.strMessage.back() == '.') {
    rejection.strMessage.pop_back();
  }
  if (outcome.eStatus == vulfix::ParseStatus::kTooLarge ||
      (outcome.eStatus == vulfix::ParseStatus::kSyntaxError &&
       outcome.eCode == rapidjson::kParseErrorDocumentEmpty)) {
    return rejection;  // no place in the text to point at: it is empty, or blank throughout
  }
  // Clamped so that the loop below stays inside the text; an offset at or past the end gives the
  // place just after the last byte.
  std::size_t nOffset = std::min(outcome.nOffset, strText.size());
  // The parser's offset is not used for this status. The mark's three bytes are searched as a set
  // with the blanks, and they count in the column: a mark, a space and '[' put the root at offset
  // 4, column 5.
  if (outcome.eStatus == vulfix::ParseStatus::kRootNotObject) {
    // Point at the root itself, past any byte-order-mark bytes and whitespace.
    nOffset = std::min(strText.find_first_not_of("\xEF\xBB\xBF \t\r\n"), strText.size());
  }
  std::size_t nLine = 1;
  std::size_t nLineStart = 0;
  for (std::size_t i = 0; i < nOffset; ++i) {
    if (strText[i] == '\n') {
      ++nLine;
      nLineStart = i + 1;
    }
  }
  rejection.nLine = nLine;
  rejection.nColumn = nOffset - nLineStart + 1;
  return rejection;
}

std::string DescribeRejection(const Rejection& rejection) {
  if (rejection.nLine == 0) {
    return rejection.strMessage;
  }
  return "line " + std::to_string(rejection.nLine) + ", column " +
         std::to_string(rejection.nColumn) + ": " + rejection.strMessage;
}

std::string DescribeRejection(const std::string& strText, const vulfix::ParseOutcome& outcome) {
  return DescribeRejection(PlaceRejection(strText, outcome));
}

namespace {

// The parse routine's verdict alone, with the number of rules it keeps.
vulfix::ParseOutcome Verdict(const std::string& strText, std::size_t& nRules) {
  class CCounter final : public vulfix::IRuleSink {
   public:
    void OnRule(const std::string& /*strKey*/, std::string_view /*strRule*/) override {
      ++m_nRules;
    }
    std::size_t m_nRules = 0;
  } counter;
  const vulfix::ParseOutcome outcome =
      vulfix::ParseRuleDocument(strText, counter, vulfix::ValueTexts::kChecked);
  // A rejected document gives 0, whatever was counted before the parse failed.
  nRules = outcome ? counter.m_nRules : 0;
  return outcome;
}

}  // namespace

std::string WhyRejected(const std::string& strText) {
  std::size_t nRules = 0;
  const vulfix::ParseOutcome outcome = Verdict(strText, nRules);
  return outcome ? std::string("rejected by the plug-in") : DescribeRejection(strText, outcome);
}

}  // namespace vulfix_scan
