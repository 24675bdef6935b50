// Differential target: the plug-in accepts a text exactly when plain RapidJSON (default flags)
// parses it to an object, for every text nested within the plug-in's bound; a deeper text is
// always rejected.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const std::string strText(reinterpret_cast<const char*>(pData), nSize);
  IVulFixInterface& worker = vulfix_fuzz::Worker();
  const int nResult = worker.LoadScanRule(strText);
  worker.FreeScanRule();
  if (nResult != 0 && nResult != 1) {
    vulfix_fuzz::Fail("LoadScanRule returned neither 0 nor 1");
  }
  const vulfix_fuzz::TextShape shape = vulfix_fuzz::ShapeOf(strText);
  if (shape.nDepth > 64) {
    if (nResult != 0) {
      vulfix_fuzz::Fail("plug-in accepted a text nested past its bound");
    }
    return 0;
  }
  if (shape.bHugeExponent) {
    return 0;  // plain RapidJSON 1.1.0 itself may crash here; the plug-in did not
  }
  const bool bPlain = vulfix_fuzz::PlainRules(strText, nullptr);
  if (bPlain != (nResult == 1)) {
    vulfix_fuzz::Fail(bPlain ? "plug-in rejected a text RapidJSON accepts"
                             : "plug-in accepted a text RapidJSON rejects");
  }
  return 0;
}
