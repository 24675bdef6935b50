// The parse routine on documents whose strings hold every kind of escape: the rules it reads are
// those plain RapidJSON reads (default flags), and reading the keys alone, the rule texts passed
// over, gives the same verdict, the same offset and the same members as reading everything.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "RuleDocument.h"

namespace {

// What a parse told, in order: one line per member, and the outcome.
struct Told {
  std::vector<std::string> vecMembers;
  vulfix::ParseOutcome outcome;
};

Told Parse(const std::string& strText, vulfix::ValueTexts eValues) {
  class CRecorder final : public vulfix::IRuleSink {
   public:
    explicit CRecorder(std::vector<std::string>& vecMembers) : m_vecMembers(vecMembers) {}
    void OnRule(const std::string& strKey, std::string_view strRule) override {
      m_vecMembers.push_back("rule " + std::to_string(m_nAt) + " " + strKey + "=" +
                             std::string(strRule));
    }
    void OnSkipped(const std::string& strKey, vulfix::SkipReason eReason) override {
      m_vecMembers.push_back("skipped " + std::to_string(m_nAt) + " " + strKey + " " +
                             std::to_string(static_cast<int>(eReason)));
    }
    void OnMemberName(std::size_t nNameStart) override { m_nAt = nNameStart; }

   private:
    std::vector<std::string>& m_vecMembers;
    std::size_t m_nAt = 0;
  };
  Told told;
  CRecorder recorder(told.vecMembers);
  told.outcome = vulfix::ParseRuleDocument(strText, recorder, eValues);
  return told;
}

// The rules plain RapidJSON reads from an accepted text, "key=rule" in document order; false for
// a text it rejects or whose root is no object.
bool PlainRules(const std::string& strText, std::vector<std::string>& vecRules) {
  rapidjson::Document document;
  document.Parse(strText.data(), strText.size());
  if (document.HasParseError() || !document.IsObject()) {
    return false;
  }
  for (const auto& member : document.GetObject()) {
    if (!member.value.IsString()) {
      continue;
    }
    const std::string strKey(member.name.GetString());  // both up to their first NUL
    const std::string strRule(member.value.GetString());
    if (!strKey.empty() && !strRule.empty()) {
      vecRules.push_back(strKey + "=" + strRule);
    }
  }
  return true;
}

// The content of a JSON string: runs of plain bytes, escapes of every kind, and now and then
// what makes a text invalid, at every place within the parser's blocks of 16 bytes.
std::string RandomString(std::mt19937& random, bool bValid) {
  static const char* const kPieces[] = {"\\\"",    "\\\\",     "\\/",     "\\b",
                                        "\\f",     "\\n",      "\\r",     "\\t",
                                        "\\u0041", "\\u00e9",  "\\u0000", "\\uD83D\\uDE00",
                                        "\\uDC00", "\xC3\xA9", "\xFF"};
  static const char* const kFaults[] = {"\\x", "\\", "\\u12", "\\uD83D", "\\uD83Dx", "\x01", "\n"};
  std::string strText;
  const int nPieces = std::uniform_int_distribution<int>(0, 12)(random);
  for (int i = 0; i < nPieces; ++i) {
    const int nKind = std::uniform_int_distribution<int>(0, 9)(random);
    if (nKind < 5) {
      strText.append(std::uniform_int_distribution<std::size_t>(1, 20)(random),
                     static_cast<char>('a' + i % 26));
    } else {
      strText += kPieces[std::uniform_int_distribution<std::size_t>(
          0, sizeof kPieces / sizeof *kPieces - 1)(random)];
    }
  }
  if (!bValid) {
    const std::size_t nAt = std::uniform_int_distribution<std::size_t>(0, strText.size())(random);
    strText.insert(nAt, kFaults[std::uniform_int_distribution<std::size_t>(
                            0, sizeof kFaults / sizeof *kFaults - 1)(random)]);
  }
  return strText;
}

std::string RandomDocument(std::mt19937& random) {
  std::string strText = "{";
  const int nMembers = std::uniform_int_distribution<int>(0, 8)(random);
  for (int i = 0; i < nMembers; ++i) {
    const auto valid = [&] { return std::uniform_int_distribution<int>(0, 29)(random) != 0; };
    strText += i == 0 ? "" : ",";
    strText += "\"" + RandomString(random, valid()) + "\":";
    switch (std::uniform_int_distribution<int>(0, 9)(random)) {
      case 0:
        strText += std::uniform_int_distribution<int>(0, 1)(random) == 0 ? "12.5e3" : "null";
        break;
      case 1:
        strText +=
            "{\"" + RandomString(random, valid()) + "\":[\"" + RandomString(random, true) + "\"]}";
        break;
      default:
        strText += "\"" + RandomString(random, valid()) + "\"";
    }
  }
  strText += "}";
  if (std::uniform_int_distribution<int>(0, 9)(random) == 0) {  // ended early
    strText.resize(std::uniform_int_distribution<std::size_t>(0, strText.size())(random));
  }
  return strText;
}

TEST(RuleDocumentTest, EscapesReadAsPlainRapidJsonReadsThemAndChecksAloneTellTheSame) {
  std::mt19937 random(48);
  int nAccepted = 0;
  for (int nCase = 0; nCase < 20000; ++nCase) {
    const std::string strText = RandomDocument(random);
    SCOPED_TRACE(strText);
    const Told read = Parse(strText, vulfix::ValueTexts::kRead);
    std::vector<std::string> vecPlain;
    ASSERT_EQ(PlainRules(strText, vecPlain), static_cast<bool>(read.outcome));
    if (read.outcome) {
      ++nAccepted;
      std::vector<std::string> vecRead;
      for (const std::string& strMember : read.vecMembers) {
        if (strMember.rfind("rule ", 0) == 0) {
          vecRead.push_back(strMember.substr(strMember.find(' ', 5) + 1));
        }
      }
      EXPECT_EQ(vecRead, vecPlain);
    }
    const Told checked = Parse(strText, vulfix::ValueTexts::kChecked);
    EXPECT_EQ(checked.outcome.eStatus, read.outcome.eStatus);
    EXPECT_EQ(checked.outcome.eCode, read.outcome.eCode);
    EXPECT_EQ(checked.outcome.nOffset, read.outcome.nOffset);
    std::vector<std::string> vecKeysOnly = read.vecMembers;
    for (std::string& strMember : vecKeysOnly) {
      if (strMember.rfind("rule ", 0) == 0) {
        strMember.resize(strMember.find('=') + 1);  // no key or text made here holds '='
      }
    }
    EXPECT_EQ(checked.vecMembers, vecKeysOnly);
  }
  EXPECT_GT(nAccepted, 5000) << "the documents made are mostly valid";
}

}  // namespace
