#include "text/float_digits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

namespace qv::text {
namespace {

// Integral values below this are every integer there is: their shortest
// digits are the integer's own.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// Scaled values below this have a rounding interval narrower than a quarter
// and an error far below it: the one integer that may lie in the interval
// is the scaled value rounded.
constexpr double kNarrowScaled = 1125899906842624.0;  // 2^50
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// Most values met in data were written with a few decimals (prices,
// measures, n + 0.25): their shortest digits come from one scaling, far
// cheaper than the general search. Scaled by the most powers of ten that
// keep it below kNarrowScaled, the value has one integer at most that reads
// back to it; when one does, every shorter form scales to that same integer,
// so the shortest is the integer's digits without their trailing zeros. 0
// when none does (the value has more decimals than that); the general
// search then decides.
int short_decimal_digits(double magnitude, char* digits, int& point) {
  if (!(magnitude >= 1e-5) || magnitude >= kNarrowScaled) return 0;
  int k = static_cast<int>(std::size(kPowersOfTen)) - 1;
  while (magnitude * kPowersOfTen[k] >= kNarrowScaled) --k;
  // Rounded by truncation after a half is added (no library call): the
  // value is positive and far below 2^63, and a tie could not read back.
  const double candidate = static_cast<double>(static_cast<std::int64_t>(magnitude * kPowersOfTen[k] + 0.5));
  if (candidate == 0 || candidate / kPowersOfTen[k] != magnitude) return 0;
  char text[24];
  const char* end = std::to_chars(text, text + sizeof text, static_cast<std::uint64_t>(candidate)).ptr;
  const int length = static_cast<int>(end - text);
  point = length - k;
  int count = length;
  while (count > 1 && text[count - 1] == '0') --count;
  std::copy(text, text + count, digits);
  return count;
}

// Scientific notation without a precision is the shortest form that reads
// back (fixed notation would give the exact binary expansion instead): its
// digits and the place of the point, for a finite, non-zero magnitude.
template <class Float>
int scientific_digit_chars(Float magnitude, char* digits, int& point) {
  char buffer[32];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  int count = 0;
  const char* at = buffer;
  for (; at < done.ptr && *at != 'e'; ++at) {
    if (*at != '.') digits[count++] = *at;
  }
  int exponent = 0;
  bool negative = false;
  if (at < done.ptr) ++at;  // the 'e'
  if (at < done.ptr && (*at == '+' || *at == '-')) negative = *at++ == '-';
  for (; at < done.ptr; ++at) exponent = exponent * 10 + (*at - '0');
  point = (negative ? -exponent : exponent) + 1;
  return count;
}

int magnitude_digit_chars(double magnitude, char* digits, int& point) {
  return shortest_digit_chars(magnitude, digits, point);
}
int magnitude_digit_chars(float magnitude, char* digits, int& point) {
  return scientific_digit_chars(magnitude, digits, point);
}

template <class Float>
ShortestDigits shortest(Float value) {
  ShortestDigits out;
  out.negative = std::signbit(value);
  if (value == 0) {
    out.digits = "0";
    out.point = 1;
    return out;
  }
  char digits[32];
  const int count = magnitude_digit_chars(std::fabs(value), digits, out.point);
  out.digits.assign(digits, static_cast<std::size_t>(count));
  return out;
}

}  // namespace

ShortestDigits shortest_digits(double value) { return shortest(value); }
ShortestDigits shortest_digits(float value) { return shortest(value); }

int shortest_digit_chars(double magnitude, char* digits, int& point) {
  if (const int count = short_decimal_digits(magnitude, digits, point)) return count;
  return scientific_digit_chars(magnitude, digits, point);
}

bool append_sign_or_non_finite(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  if (std::signbit(value)) out.push_back('-');
  return false;
}

std::string plain_decimal(double value) {
  if (value == 0) return "0";
  const double magnitude = std::fabs(value);
  if (magnitude < kExactIntegers && magnitude == std::floor(magnitude)) {
    char text[24];
    return std::string(text, std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(value)).ptr);
  }
  char digits[32];
  int point = 0;
  const int count = shortest_digit_chars(magnitude, digits, point);
  const std::string_view all(digits, static_cast<std::size_t>(count));
  std::string out;
  out.reserve(static_cast<std::size_t>(count + std::abs(point) + 3));
  if (std::signbit(value)) out.push_back('-');
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += all;
  } else if (point >= count) {
    out += all;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += all.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += all.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace qv::text
