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

// The same digits of a finite, non-zero `magnitude` (no sign) written into
// `digits`, which has room for 17; returns their count and sets `point`.
// For callers that lay out many numbers and would rather not build a
// string for each.
int shortest_digit_chars(double magnitude, char* digits, int& point);

// Appends "NaN", "inf" or "-inf" for a value that is not finite and returns
// true; for a finite value appends its sign alone ("-" whenever the sign bit
// is set, -0 included) and returns false, the digits left to the caller.
bool append_sign_or_non_finite(std::string& out, double value);

// The shortest digits of a finite value written out in plain positional
// form, never with an exponent: 1 (not 1.0), 0.1, -2.5, and 1e21 as a 1 with
// 21 zeros. Zero of either sign is "0".
std::string plain_decimal(double value);

}  // namespace qv::text
