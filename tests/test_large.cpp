// Rule documents at the limits of the parser's counters: a number too long for its digit count
// and a text too long for its 32-bit lengths. Each is made here at run time (hundreds of
// megabytes to 4 GiB), so these tests carry the CTest label "large" and run one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "ScanRunner.h"
#include "TestSupport.h"

namespace {

using vulfix_test::PluginTest;
using vulfix_test::RunResult;
using vulfix_test::RunScan;

constexpr std::size_t kMaxNumberLength = 200000000;  // the documented bound
constexpr std::size_t kFourGiB = std::size_t{1} << 32;

const char kEarlier[] = R"({"/earlier/keep.cfg":"EARLIER"})";

// {"/e/f":"E","x":0.000…0<exponent>} with `nZeros` zeros after the point.
std::string ZeroFraction(std::size_t nZeros, const std::string& strExponent = "") {
  std::string strText = R"({"/e/f":"E","x":0.)";
  strText.append(nZeros, '0');
  strText += strExponent;
  strText += '}';
  return strText;
}

// {"/e/f":"xxx…"} with a value of `nBytes` bytes.
std::string LongValue(std::size_t nBytes) {
  std::string strText;
  strText.reserve(nBytes + 11);  // grown once: a copy into twice the size would double the peak
  strText = R"({"/e/f":")";
  strText.append(nBytes, 'x');
  strText += "\"}";
  return strText;
}

using LargeDocumentTest = PluginTest;

// 214,748,100 zeros drive the reader's int exponent past its range (signed overflow); the same
// text with a smaller exponent would be accepted by a reader that wrapped.
TEST_F(LargeDocumentTest, NumberTooLongForTheReaderIsRejectedAndRulesKept) {
  Load(kEarlier);
  Load(ZeroFraction(214748100, "e2147483648"), 0);
  EXPECT_EQ(Match("/earlier/keep.cfg"), "EARLIER");
  EXPECT_EQ(Match("/e/f"), "<none>");
}

TEST_F(LargeDocumentTest, NumberAtTheBoundIsReadAndOnePastIsRejected) {
  const std::size_t nPrefix = std::string(R"({"/e/f":"E","x":)").size();
  std::string strAtBound = ZeroFraction(kMaxNumberLength - 2);  // "0." and the zeros
  ASSERT_EQ(strAtBound.size(), nPrefix + kMaxNumberLength + 1);
  Load(kEarlier);
  Load(strAtBound);
  EXPECT_EQ(Match("/e/f"), "E");
  strAtBound.clear();
  strAtBound.shrink_to_fit();

  Load(kEarlier);
  Load(ZeroFraction(kMaxNumberLength - 1), 0);
  EXPECT_EQ(Match("/earlier/keep.cfg"), "EARLIER");
}

TEST_F(LargeDocumentTest, LongDigitRunInsideAStringIsNoNumber) {
  // Escaped quotes and backslashes first, so that the string must be followed to its real end.
  std::string strText = R"({"/e/f":"\"\\)";
  strText.append(kMaxNumberLength + 10, '7');
  strText += "\"}";
  Load(strText);
  std::string strRule;
  ASSERT_EQ(m_pWorker->IsRuleMatch("/e/f", strRule), 1);
  EXPECT_EQ(strRule.size(), 2 + kMaxNumberLength + 10);
  EXPECT_EQ(strRule.compare(0, 3, "\"\\7"), 0);

  strText.resize(strText.size() - 2);  // the string never closes
  Load(kEarlier);
  Load(strText, 0);
  EXPECT_EQ(Match("/earlier/keep.cfg"), "EARLIER");
}

// RapidJSON's lengths are 32-bit: a value of 2^32 + 5 bytes would come back 5 bytes long.
TEST_F(LargeDocumentTest, TextLongerThanTheReaderCanCountIsRejectedUnlessANulEndsItSooner) {
  std::string strText = LongValue(kFourGiB + 5);
  Load(kEarlier);
  Load(strText, 0);
  EXPECT_EQ(Match("/earlier/keep.cfg"), "EARLIER");

  // The same bytes with a NUL after a complete document: the rest is not part of the text.
  const std::size_t nValue = std::string(R"({"/e/f":")").size();
  strText.replace(nValue, 4, std::string("v\"}\0", 4));
  Load(strText);
  EXPECT_EQ(Match("/e/f"), "v");
}

// Through the plug-in (a scan) and through the shared parse routine alone (--check). The 4 GiB
// text is streamed to a scan as it is made, and vulfix-scan stops reading it one byte past the
// most the parser can read: neither side ever holds more than that.
TEST(LargeDocumentScanTest, RejectionsAreExplainedWithExitTwo) {
  struct Case {
    const char* pszName;
    std::string strDocument;
    std::size_t nStreamed;  // with strDocument as its start: bytes of 'x' streamed after it
    std::vector<std::string> vecArgs;
    std::string strMessage;
  };
  const std::string strNumberMessage =
      "vulfix-scan: (standard input): line 1, column 17: a number longer than 200000000 "
      "characters, the most the parser can read\n";
  const std::string strNumber = ZeroFraction(214748100, "e2147483648");
  const std::string strTooLong =
      "vulfix-scan: (standard input): the document is longer than 4294967295 bytes, the most "
      "the parser can read\n";
  // --check says the same in gcc's form, for problem matchers.
  const std::string strNumberChecked =
      "(standard input):1:17: error: a number longer than 200000000 characters, the most the "
      "parser can read\n";
  const std::string strTooLongChecked =
      "(standard input): error: the document is longer than 4294967295 bytes, the most the "
      "parser can read\n";
  const Case cases[] = {
      {"number, scan", strNumber, 0, {"-", "/etc/hosts"}, strNumberMessage},
      {"number, check", strNumber, 0, {"--check", "-"}, strNumberChecked},
      {"text, scan", R"({"/e/f":")", kFourGiB + 5, {"-", "/etc/hosts"}, strTooLong},
      {"text, check", R"({"/e/f":")", kFourGiB + 5, {"--check", "-"}, strTooLongChecked},
  };
  for (const Case& test : cases) {
    vulfix_test::RunSpec spec;
    spec.vecArgs = test.vecArgs;
    spec.strInput = test.strDocument;
    std::size_t nLeft = test.nStreamed;
    if (nLeft > 0) {
      spec.produceInput = [&nLeft](std::string& strPiece) {
        if (nLeft == 0) {
          return false;
        }
        strPiece.assign(std::min<std::size_t>(nLeft, 1 << 20), 'x');
        nLeft -= strPiece.size();
        return true;
      };
    }
    const RunResult run = vulfix_test::RunWith(spec);
    EXPECT_EQ(run.nExit, 2) << test.pszName;
    EXPECT_EQ(run.strErr, test.strMessage) << test.pszName;
    EXPECT_EQ(run.strOut, "") << test.pszName;
  }
}

}  // namespace
