// String helpers, as the host's utility library supplies them.
//
// Layout contract: CStringUtil has no state and is never built; the plug-in calls its static
// member only. It stays an empty class (1 byte, aligned to 1).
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
