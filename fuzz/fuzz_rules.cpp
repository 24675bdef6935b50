// Drives LoadScanRule, IsRuleMatch and FreeScanRule through the interface and checks every answer
// against a reference computed here from the same document: the rule text of the first key, in
// document order, contained in the path when the path's file name is the file name of some key,
// and no match otherwise. A rejected document must leave the rules before it in force.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"

namespace {

using Rules = std::vector<std::pair<std::string, std::string>>;

// The host-side facility's file name: the text after the last '/'.
std::string FileName(const std::string& strPath) {
  const std::string::size_type nSlash = strPath.rfind('/');
  return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

const std::string* Expected(const Rules& rules, const std::set<std::string>& setNames,
                            const std::string& strPath) {
  if (setNames.count(FileName(strPath)) == 0) {
    return nullptr;
  }
  for (const auto& [strKey, strRule] : rules) {
    if (strPath.find(strKey) != std::string::npos) {
      return &strRule;
    }
  }
  return nullptr;
}

const char kEarlier[] = R"({"/earlier/keep.cfg":"EARLIER","x":"EX"})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  FuzzedDataProvider input(pData, nSize);
  IVulFixInterface& worker = vulfix_fuzz::Worker();

  // The rules in force: known exactly, or unknown after a document the reference cannot read.
  Rules rules;
  bool bKnown = vulfix_fuzz::PlainRules(kEarlier, &rules);
  if (worker.LoadScanRule(kEarlier) != 1 || !bKnown) {
    vulfix_fuzz::Fail("the earlier document did not load");
  }

  const int nRounds = input.ConsumeIntegralInRange<int>(1, 3);
  for (int nRound = 0; nRound < nRounds && input.remaining_bytes() > 0; ++nRound) {
    const std::string strDocument = input.ConsumeRandomLengthString(4096);
    const int nResult = worker.LoadScanRule(strDocument);
    const vulfix_fuzz::TextShape shape = vulfix_fuzz::ShapeOf(strDocument);
    if (shape.nDepth > 64) {
      if (nResult != 0) {
        vulfix_fuzz::Fail("accepted a document nested past the bound");
      }
    } else if (shape.bHugeExponent) {
      if (nResult == 1) {
        bKnown = false;  // plain RapidJSON cannot be asked; the plug-in's rules are unknown
      }
    } else {
      Rules parsed;
      const bool bAccepted = vulfix_fuzz::PlainRules(strDocument, &parsed);
      if (bAccepted != (nResult == 1)) {
        vulfix_fuzz::Fail("verdict differs from RapidJSON's");
      }
      if (bAccepted) {
        rules = std::move(parsed);
        bKnown = true;
      }
    }
    if (input.ConsumeBool()) {
      worker.FreeScanRule();
      rules.clear();
      bKnown = true;
    }
    if (!bKnown) {
      continue;
    }
    std::set<std::string> setNames;
    for (const auto& rule : rules) {
      setNames.insert(FileName(rule.first));
    }
    const int nPaths = input.ConsumeIntegralInRange<int>(0, 8);
    for (int n = 0; n < nPaths; ++n) {
      std::string strPath;
      if (!rules.empty() && input.ConsumeBool()) {
        // Around a key, so that hits, shadowing and the file-name filter get exercised.
        const auto& key =
            rules[input.ConsumeIntegralInRange<std::size_t>(0, rules.size() - 1)].first;
        strPath = input.ConsumeRandomLengthString(16) + key + input.ConsumeRandomLengthString(16);
      } else {
        strPath = input.ConsumeRandomLengthString(128);
      }
      std::string strRule = "\x01untouched";
      const int nMatch = worker.IsRuleMatch(strPath, strRule);
      const std::string* pExpected = Expected(rules, setNames, strPath);
      if (nMatch != (pExpected != nullptr ? 1 : 0)) {
        vulfix_fuzz::Fail("match result differs from the reference for path", strPath);
      }
      if (strRule != (pExpected != nullptr ? *pExpected : std::string("\x01untouched"))) {
        vulfix_fuzz::Fail("rule text differs from the reference for path", strPath);
      }
    }
  }
  worker.FreeScanRule();
  return 0;
}
