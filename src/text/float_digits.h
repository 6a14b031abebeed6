// The shortest decimal digits of a binary floating-point value: the fewest
// significant digits that read back to the same value at the value's own
// precision, for callers that lay them out in their own notation.
#pragma once

#include <string>

namespace qv::text {

// A finite value as sign, digits and decimal exponent: |value| is
// 0.d1d2d3... times 10^point, so `point` is where the decimal point falls
// within (or beyond) the digits. Zero gives the digits "0" and point 1.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Not for NaN or infinities.
ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);

}  // namespace qv::text
