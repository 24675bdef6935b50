// What the fuzz targets share: the plug-in loaded as a host loads it, and a plain RapidJSON
// reference that is only asked about texts it can parse safely.
#ifndef MORVILVULFIX_FUZZ_FUZZSUPPORT_H_
#define MORVILVULFIX_FUZZ_FUZZSUPPORT_H_

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <morvilVulFix/IVulFixInterface.h>

namespace vulfix_fuzz {

// The worker of the plug-in this build made, loaded once per process.
IVulFixInterface& Worker();

// Stops the run with a message; libFuzzer keeps the input that caused it.
[[noreturn]] inline void Fail(const char* pszWhat, const std::string& strDetail = "") {
  std::fprintf(stderr, "invariant broken: %s %s\n", pszWhat, strDetail.c_str());
  std::abort();
}

// What decides whether plain RapidJSON 1.1.0 can be trusted with a text, looking only up to the
// first NUL as the parser does: how deep its brackets nest (outside strings), which bounds the
// parser's recursion, and whether an exponent has nine digits or more, which overflows its
// number conversion.
struct TextShape {
  int nDepth = 0;
  bool bHugeExponent = false;
};
TextShape ShapeOf(const std::string& strText);

// The rules plain RapidJSON (default flags) reads from `strText`: false when it rejects the text
// or the root is not an object; otherwise the members whose name and value are non-empty
// strings (cut at their first NUL), in document order.
bool PlainRules(const std::string& strText,
                std::vector<std::pair<std::string, std::string>>* pRules);

}  // namespace vulfix_fuzz

#endif  // MORVILVULFIX_FUZZ_FUZZSUPPORT_H_
