// A quick look at a JSON text without parsing it, for the differential tests: whether plain
// RapidJSON 1.1.0 can be trusted with the text.
#ifndef MORVILVULFIX_TESTKIT_JSONSHAPE_H_
#define MORVILVULFIX_TESTKIT_JSONSHAPE_H_

#include <string>

namespace vulfix_testkit {

// Looking only up to the first NUL, as the parser does: how deep the brackets nest outside
// strings (at least as deep as the parser could recurse on the text), and whether an exponent
// has nine digits or more (which overflows RapidJSON 1.1.0's number conversion).
struct TextShape {
  int nDepth = 0;
  bool bHugeExponent = false;
};

TextShape ShapeOf(const std::string& strText);

}  // namespace vulfix_testkit

#endif  // MORVILVULFIX_TESTKIT_JSONSHAPE_H_
