// String helpers, as the host's utility library supplies them.
#ifndef OVK_STRINGUTIL_H_
#define OVK_STRINGUTIL_H_

#include <string>

namespace ovk {

class CStringUtil {
 public:
  // Returns true when `strHaystack` contains `strNeedle`. The plug-in passes the queried path
  // first and a rule key second.
  static bool stringContains(const std::string& strHaystack, const std::string& strNeedle);
};

}  // namespace ovk

#endif  // OVK_STRINGUTIL_H_
