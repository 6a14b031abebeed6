// Oracles for number-to-text routines: the doubles that try them where they
// tend to go wrong, and the shortest digits std::to_chars gives for a double.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qv::test {

// The shortest round-trip digits of |value| as std::to_chars gives them, and
// the place of the decimal point: value = 0.digits x 10^point.
struct OracleDigits {
  std::string digits;
  int point = 0;
};

inline OracleDigits oracle_shortest_digits(double value) {
  char buffer[64];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string sci(buffer, done.ptr);
  const std::size_t e = sci.find('e');
  OracleDigits out;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  out.point = std::stoi(sci.substr(e + 1)) + 1;
  return out;
}

// The given values, 2^52, 2^53 and 2^54 with their neighbours on both sides
// (where integers stop being exact), and a fixed-seed spread of random bit
// patterns, integers of every size and short decimals.
inline std::vector<double> sample_doubles(std::vector<double> values) {
  for (const double power : {4503599627370496.0, 9007199254740992.0, 18014398509481984.0}) {
    for (double at = power, down = power, i = 0; i < 4; ++i) {
      values.push_back(at);
      values.push_back(-down);
      at = std::nextafter(at, INFINITY);
      down = std::nextafter(down, 0.0);
    }
  }
  std::mt19937_64 random(20261219);
  for (int i = 0; i < 20000; ++i) {
    double bits_value;
    const std::uint64_t bits = random();
    std::memcpy(&bits_value, &bits, sizeof bits);
    if (std::isfinite(bits_value)) values.push_back(bits_value);
    values.push_back(static_cast<double>(static_cast<std::int64_t>(random() >> (random() % 64))) *
                     (i % 2 ? 1 : -1));
    values.push_back(static_cast<double>(random() % 100000000) / std::pow(10.0, static_cast<double>(random() % 12)));
  }
  return values;
}

}  // namespace qv::test
