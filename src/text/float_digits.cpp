#include "text/float_digits.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace qv::text {
namespace {

template <class Float>
ShortestDigits shortest(Float value) {
  ShortestDigits out;
  out.negative = std::signbit(value);
  if (value == 0) {
    out.digits = "0";
    out.point = 1;
    return out;
  }
  // Scientific notation without a precision is the shortest form that reads
  // back; fixed notation would give the exact binary expansion instead.
  char buffer[64];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(done.ptr - buffer));
  const std::size_t e = sci.find('e');
  for (const char c : sci.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view rest = sci.substr(e + 1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  std::from_chars(rest.data(), rest.data() + rest.size(), exponent);
  out.point = exponent + 1;
  return out;
}

}  // namespace

ShortestDigits shortest_digits(double value) { return shortest(value); }
ShortestDigits shortest_digits(float value) { return shortest(value); }

std::string plain_decimal(double value) {
  if (value == 0) return "0";
  const ShortestDigits parts = shortest(value);
  const int count = static_cast<int>(parts.digits.size());
  std::string out;
  if (parts.negative) out.push_back('-');
  if (parts.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-parts.point), '0');
    out += parts.digits;
  } else if (parts.point >= count) {
    out += parts.digits;
    out.append(static_cast<std::size_t>(parts.point - count), '0');
  } else {
    out.append(parts.digits, 0, static_cast<std::size_t>(parts.point));
    out.push_back('.');
    out.append(parts.digits, static_cast<std::size_t>(parts.point), std::string::npos);
  }
  return out;
}

}  // namespace qv::text
