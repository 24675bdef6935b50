// Differential target: the host's key search finds some key in a text exactly when a plain search
// of each key in turn finds one. The input is cut into up to 64 keys, then texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "rules/KeySearch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  FuzzedDataProvider input(pData, nSize);
  std::vector<std::string> vecKeys(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  for (std::string& strKey : vecKeys) {
    strKey = input.ConsumeRandomLengthString(24);
  }
  const vulfix_scan::CKeySearch search(
      std::vector<std::string_view>(vecKeys.begin(), vecKeys.end()));
  while (input.remaining_bytes() > 0) {
    const std::string strText = input.ConsumeRandomLengthString(256);
    const bool bPlain = std::any_of(vecKeys.begin(), vecKeys.end(), [&](const std::string& strKey) {
      return strText.find(strKey) != std::string::npos;
    });
    if (search.AnyIn(strText) != bPlain) {
      vulfix_fuzz::Fail(bPlain ? "the key search missed a key the text holds"
                               : "the key search found a key the text does not hold");
    }
  }
  return 0;
}
