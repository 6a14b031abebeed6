// Doubles that try a number-to-text routine where it tends to go wrong: the
// given values, 2^52, 2^53 and 2^54 with their neighbours on both sides (where
// integers stop being exact), and a fixed-seed spread of random bit patterns,
// integers of every size and short decimals.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace qv::test {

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
