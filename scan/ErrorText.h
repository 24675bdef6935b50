// The text of an errno value, for messages: the lowest floor, which every folder may include.
#ifndef MORVILVULFIX_SCAN_ERRORTEXT_H_
#define MORVILVULFIX_SCAN_ERRORTEXT_H_

#include <string>
#include <system_error>

namespace vulfix_scan {

// "No such file or directory" for ENOENT: the C library's text, as strerror() gives it.
inline std::string ErrorText(int nError) {
  return std::generic_category().message(nError);
}

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_ERRORTEXT_H_
