#include "text/float_digits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/double_samples.h"

namespace qv::text {
namespace {

// Values written with a few decimals, where the short route answers, and
// their neighbours one step away, where it must give way to the general
// search: every scale it tries, the edges of its range, and both signs.
std::vector<double> decimal_samples() {
  std::vector<double> values = {1e-5, 9.99999e-6, 0.1, 0.2, 0.3, 0.1 + 0.2, 2.5, 1125899906842623.0,
                                1125899906842624.0, 112589990684262.5, 11258999068426.25, 4503599627370495.5};
  std::mt19937_64 random(20261228);
  for (int i = 0; i < 200000; ++i) {
    const double scale = std::pow(10.0, static_cast<double>(random() % 12));
    const double value = static_cast<double>(random() % 10000000000000ULL) / scale;
    values.push_back(value);
    values.push_back(std::nextafter(value, INFINITY));
    values.push_back(std::nextafter(value, 0.0));
    values.push_back(static_cast<double>(i) * 1.5 + 0.25);
    values.push_back(-(static_cast<double>(random() % 100000) / 100.0));
  }
  return qv::test::sample_doubles(std::move(values));
}

TEST(FloatDigits, ShortestDigitsAreThoseOfTheGeneralSearch) {
  for (const double value : decimal_samples()) {
    if (value == 0 || !std::isfinite(value)) continue;
    const auto expected = qv::test::oracle_shortest_digits(value);
    char digits[32];
    int point = 0;
    const int count = shortest_digit_chars(std::fabs(value), digits, point);
    ASSERT_EQ(std::string(digits, static_cast<std::size_t>(count)), expected.digits) << value;
    ASSERT_EQ(point, expected.point) << value;
    const ShortestDigits shortest = shortest_digits(value);
    ASSERT_EQ(shortest.digits, expected.digits) << value;
    ASSERT_EQ(shortest.point, expected.point) << value;
    ASSERT_EQ(shortest.negative, value < 0) << value;
  }
}

TEST(FloatDigits, ZeroAndPlainDecimals) {
  EXPECT_EQ(shortest_digits(0.0).digits, "0");
  EXPECT_EQ(shortest_digits(0.0).point, 1);
  EXPECT_TRUE(shortest_digits(-0.0).negative);
  const struct {
    double value;
    const char* text;
  } cases[] = {{7501.75, "7501.75"}, {-2.5, "-2.5"}, {1e21, "1000000000000000000000"}, {0.00001, "0.00001"},
               {120.0, "120"}, {0.1 + 0.2, "0.30000000000000004"}, {1234567.125, "1234567.125"}};
  for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace qv::text
