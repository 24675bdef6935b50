// Differential target: which keys of a list hold which others (the duplicates and shadowed rules
// of --check) as the plain way finds them, each key asked of each. The input is cut into up to
// 200 keys, short ones from few bytes so that they hold one another often, and long ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "rules/KeyContainment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  FuzzedDataProvider input(pData, nSize);
  std::vector<std::string> vecKeys;
  const std::size_t nKeys = input.ConsumeIntegralInRange<std::size_t>(0, 200);
  while (vecKeys.size() < nKeys && input.remaining_bytes() > 0) {
    std::string strKey = input.ConsumeRandomLengthString(48);
    if (input.ConsumeBool()) {
      // Folded onto three bytes, so that keys repeat and hold one another.
      for (char& c : strKey) {
        c = "ab/"[static_cast<unsigned char>(c) % 3];
      }
    }
    vecKeys.push_back(std::move(strKey));
  }
  const std::vector<vulfix_scan::KeyHolds> vecHolds =
      vulfix_scan::KeysHeld(std::vector<std::string_view>(vecKeys.begin(), vecKeys.end()));
  if (vecHolds.size() != vecKeys.size()) {
    vulfix_fuzz::Fail("not one answer for each key");
  }
  for (std::size_t i = 0; i < vecKeys.size(); ++i) {
    std::uint32_t nEqual = vulfix_scan::KeyHolds::kNone;
    std::uint32_t nInside = vulfix_scan::KeyHolds::kNone;
    for (std::uint32_t j = 0; j < vecKeys.size(); ++j) {
      if (vecKeys[j] == vecKeys[i]) {
        nEqual = std::min(nEqual, j);
      } else if (vecKeys[i].find(vecKeys[j]) != std::string::npos) {
        nInside = std::min(nInside, j);
      }
    }
    if (vecHolds[i].nEqual != nEqual) {
      vulfix_fuzz::Fail("the first equal key is not the plain way's");
    }
    if (vecHolds[i].nInside != nInside) {
      vulfix_fuzz::Fail("the first key held is not the plain way's");
    }
  }
  return 0;
}
