/*
 * Measures a JSON text without parsing it: one pass up to the first NUL finds the deepest bracket
 * nesting and looks for very long exponents, ignoring what stands inside strings.
 */
#include "JsonShape.h"

#include <algorithm>
#include <cstddef>

namespace vulfix_testkit {

TextShape ShapeOf(const std::string& strText) {
  TextShape shape;
  int nDepth = 0;
  bool bInString = false;
  for (std::size_t i = 0; i < strText.size() && strText[i] != '\0'; ++i) {
    const char c = strText[i];
    if (bInString) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote doesn't end the string.
        ++i;
      } else if (c == '"') {
        bInString = false;
      }
      continue;
    }
    if (c == '"') {
      bInString = true;
    } else if (c == '[' || c == '{') {
      shape.nDepth = std::max(shape.nDepth, ++nDepth);
    } else if (c == ']' || c == '}') {
      --nDepth;
    } else if (c == 'e' || c == 'E') {
      std::size_t n = i + 1;
      if (n < strText.size() && (strText[n] == '+' || strText[n] == '-')) {
        ++n;
      }
      std::size_t nDigits = 0;
      while (n + nDigits < strText.size() && strText[n + nDigits] >= '0' &&
             strText[n + nDigits] <= '9') {
        ++nDigits;
      }
      // Nine digits after the optional sign set the flag, as in 1e+123456789; eight don't.
      shape.bHugeExponent = shape.bHugeExponent || nDigits >= 9;
    }
  }
  return shape;
}

}  // namespace vulfix_testkit
