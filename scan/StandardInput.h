// Path texts read from standard input, as a scan and --explain take them.
#ifndef MORVILVULFIX_SCAN_STANDARDINPUT_H_
#define MORVILVULFIX_SCAN_STANDARDINPUT_H_

#include <cstddef>
#include <functional>
#include <string>

#include "Status.h"

namespace vulfix_scan {

// The longest path text read from standard input: far beyond PATH_MAX, so that only a stream
// that holds no paths reaches it, and a bound on what one line may cost.
inline constexpr std::size_t kMaxInputPathBytes = std::size_t{1} << 20;

// Calls `each` with every path text on standard input, split at `cSeparator`, empty ones passed
// over, as they arrive, and `arrived` after each read; stops, ok, as soon as either returns false
// (the caller knows why). A text longer than kMaxInputPathBytes is read to its end without being
// kept, counted in `nSkipped`, and told to `skipped` with its line number ("(standard input):
// line N: path longer than 1 MiB, skipped"); the rest are answered. A failed read ends it, and
// says why ("(standard input): cannot read the paths: WHY").
Status ForEachStandardInputPath(char cSeparator,
                                const std::function<bool(const std::string&)>& each,
                                const std::function<bool()>& arrived,
                                const std::function<void(const std::string&)>& skipped,
                                unsigned long long& nSkipped);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_STANDARDINPUT_H_
