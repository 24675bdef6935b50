// What the fuzz targets share: the plug-in's worker, and a plain RapidJSON reference that is
// only asked about texts it can parse safely.
#ifndef MORVILVULFIX_FUZZ_FUZZSUPPORT_H_
#define MORVILVULFIX_FUZZ_FUZZSUPPORT_H_

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <morvilVulFix/IVulFixInterface.h>

#include "JsonShape.h"
#include "ProcessPlugin.h"

namespace vulfix_fuzz {

// The worker of the plug-in this build made, loaded once per process.
inline IVulFixInterface& Worker() {
  return vulfix_testkit::ProcessWorker(VULFIX_PLUGIN_PATH);
}

// Stops the run with a message; libFuzzer keeps the input that caused it.
[[noreturn]] inline void Fail(const char* pszWhat, const std::string& strDetail = "") {
  std::fprintf(stderr, "invariant broken: %s %s\n", pszWhat, strDetail.c_str());
  std::abort();
}

using vulfix_testkit::ShapeOf;
using vulfix_testkit::TextShape;

// The rules plain RapidJSON (default flags) reads from `strText`: false when it rejects the text
// or the root is not an object; otherwise the members whose name and value are non-empty
// strings (cut at their first NUL), in document order.
bool PlainRules(const std::string& strText,
                std::vector<std::pair<std::string, std::string>>* pRules);

}  // namespace vulfix_fuzz

#endif  // MORVILVULFIX_FUZZ_FUZZSUPPORT_H_
