#include "database/cells/cell_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/cell_values.h"
#include "json/write.h"
#include "text/float_digits.h"
#include "text/utf8.h"

namespace qv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` or more digits (exactly `count` when `exact`) from `text`
// at `at`; none on anything else.
std::optional<std::int64_t> read_digits(std::string_view text, std::size_t& at, std::size_t count, bool exact) {
  const std::size_t start = at;
  std::int64_t value = 0;
  while (at < text.size() && is_digit(text[at]) && (!exact || at - start < count)) {
    if (at - start >= 12) return std::nullopt;
    value = value * 10 + (text[at] - '0');
    ++at;
  }
  if (at - start < count) return std::nullopt;
  return value;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

struct Date {
  std::int64_t year = 0;  // astronomical: 1 BC is year 0
  int month = 0;
  int day = 0;
};

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;
};

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

std::optional<Date> parse_date(std::string_view text, std::size_t& at) {
  const auto year = read_digits(text, at, 4, false);
  if (!year || !expect(text, at, '-')) return std::nullopt;
  const auto month = read_digits(text, at, 2, true);
  if (!month || !expect(text, at, '-')) return std::nullopt;
  const auto day = read_digits(text, at, 2, true);
  if (!day || *month < 1 || *month > 12) return std::nullopt;
  Date out{*year, static_cast<int>(*month), static_cast<int>(*day)};
  // Validity of the day is checked once the era is known.
  return out;
}

// " BC" at the end turns the year into its astronomical number.
bool finish_era(std::string_view text, std::size_t& at, Date& date) {
  if (text.substr(at) == " BC") {
    date.year = 1 - date.year;
    at = text.size();
  }
  return at == text.size() && date.day >= 1 && date.day <= days_in_month(date.year, date.month);
}

std::optional<TimeOfDay> parse_time(std::string_view text, std::size_t& at) {
  const auto hour = read_digits(text, at, 2, true);
  if (!hour || !expect(text, at, ':')) return std::nullopt;
  const auto minute = read_digits(text, at, 2, true);
  if (!minute || !expect(text, at, ':')) return std::nullopt;
  const auto second = read_digits(text, at, 2, true);
  if (!second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  TimeOfDay out{static_cast<int>(*hour), static_cast<int>(*minute), static_cast<int>(*second), 0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::int64_t scale = 100000000;
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) {
      if (scale == 0) return std::nullopt;
      out.nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  return out;
}

std::string format_date(const Date& date) {
  char buffer[48];
  if (date.year >= 0 && date.year <= 9999) {
    std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d", static_cast<long long>(date.year), date.month, date.day);
  } else {
    std::snprintf(buffer, sizeof buffer, "%c%04lld-%02d-%02d", date.year < 0 ? '-' : '+',
                  static_cast<long long>(date.year < 0 ? -date.year : date.year), date.month, date.day);
  }
  return buffer;
}

std::string format_time(const TimeOfDay& time) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", time.hour, time.minute, time.second);
  std::string out = buffer;
  if (time.nanos == 0) return out;
  if (time.nanos % 1000000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%03lld", static_cast<long long>(time.nanos / 1000000));
  } else if (time.nanos % 1000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(time.nanos / 1000));
  } else {
    std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(time.nanos));
  }
  return out + buffer;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{yoe + era * 400 + (m <= 2), m, d};
}

// The shortest digits that read back to the value, laid out in plain
// positional notation however large or small the exponent, appended to
// `out`. A double's digits are made in place, with no text of their own.
template <class Float>
void append_shortest_fixed(std::string& out, Float value) {
  if (text::append_sign_or_non_finite(out, value)) return;
  char buffer[32];
  std::string_view digits = "0";
  int point = 1;
  if (value != 0) {
    if constexpr (std::is_same_v<Float, double>) {
      digits = std::string_view(buffer, static_cast<std::size_t>(text::shortest_digit_chars(std::fabs(value), buffer, point)));
    } else {
      const text::ShortestDigits shortest = text::shortest_digits(value);
      const std::size_t count = std::min(shortest.digits.size(), sizeof buffer);
      std::copy_n(shortest.digits.data(), count, buffer);
      digits = std::string_view(buffer, count);
      point = shortest.point;
    }
  }
  const auto length = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
}

template <class Float>
std::string shortest_fixed(Float value) {
  std::string out;
  append_shortest_fixed(out, value);
  return out;
}

}  // namespace

namespace {

// The display of a text longer than the grid shows, or none when it is
// shown whole.
std::optional<std::string> cut_display(std::string_view text) {
  // A text of no more bytes than the limit has no more characters either.
  if (text.size() <= kCellTextLimit) return std::nullopt;
  const std::string_view shown = text::first_scalars(text, kCellTextLimit);
  if (shown.size() == text.size()) return std::nullopt;
  std::string display;
  display.reserve(shown.size() + kCellTruncationMark.size());
  display.append(shown);
  display.append(kCellTruncationMark);
  return display;
}

std::string binary_preview(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string display = "0x";
  const std::size_t shown = std::min(bytes.size(), kBinaryPreviewBytes);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    display.push_back(kHex[byte >> 4]);
    display.push_back(kHex[byte & 0x0F]);
  }
  if (bytes.size() > kBinaryPreviewBytes) display.append("…");
  return display;
}

}  // namespace

DecodedCell truncate_cell_text(std::optional<std::string> text) {
  DecodedCell cell;
  if (!text) return cell;
  std::optional<std::string> display = cut_display(*text);
  if (!display) {
    cell.display = std::move(text);
    return cell;
  }
  cell.display = std::move(display);
  if (cell_value_keepable(text->size())) cell.full = std::move(text);
  return cell;
}

DecodedCell truncate_cell_view(std::string_view text) {
  DecodedCell cell;
  cell.display = cut_display(text);
  if (!cell.display) {
    cell.display.emplace(text);
  } else if (cell_value_keepable(text.size())) {
    cell.full_view = text;
  }
  return cell;
}

DecodedCell make_binary_cell(std::optional<std::string> bytes) {
  DecodedCell cell;
  if (!bytes) return cell;
  cell.display = binary_preview(*bytes);
  if (cell_value_keepable(bytes->size())) cell.full = std::move(bytes);
  cell.binary = true;
  return cell;
}

DecodedCell make_binary_cell_view(std::string_view bytes) {
  DecodedCell cell;
  cell.display = binary_preview(bytes);
  if (cell_value_keepable(bytes.size())) cell.full_view = bytes;
  cell.binary = true;
  return cell;
}

DecodedCell head_cell(std::string_view head, bool binary) {
  DecodedCell cell;
  cell.binary = binary;
  if (binary) {
    cell.display = binary_preview(head);
  } else {
    cell.display = cut_display(head);
    if (!cell.display) cell.display.emplace(head);
  }
  return cell;
}

DecodedCell make_unsupported_cell() {
  DecodedCell cell;
  cell.display = std::string(kUnsupportedCellMark);
  return cell;
}

std::string float_cell_text(double value) { return shortest_fixed(value); }
std::string float_cell_text(float value) { return shortest_fixed(value); }
void append_float_cell_text(std::string& out, double value) { append_shortest_fixed(out, value); }

namespace {

// Whether a decimal text is already its value's grid text: in plain
// notation with nothing to drop (no sign but "-", no leading zero before
// other digits, no trailing zero or point in the fraction) and at most
// `exact_digits` significant digits. So few digits are the only ones of that
// many or fewer that read back to the value read from them (15 for a double,
// 6 for a single float), so its shortest digits are these. Short enough that
// its value lies well within the normal range of either precision.
bool is_own_float_text(std::string_view text, std::size_t exact_digits) {
  if (text.empty() || text.size() > 32) return false;
  std::size_t at = text[0] == '-' ? 1 : 0;
  const std::size_t integer_start = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  const std::size_t integer_end = at;
  if (integer_end == integer_start) return false;
  if (text[integer_start] == '0' && integer_end - integer_start > 1) return false;
  if (at < text.size()) {
    if (text[at] != '.') return false;
    ++at;
    const std::size_t fraction_start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at != text.size() || at == fraction_start || text.back() == '0') return false;
  }
  const std::size_t first = text.find_first_of("123456789", integer_start);
  if (first == std::string_view::npos) return true;  // zero, or "-0"
  const std::size_t last = text.find_last_of("123456789");
  std::size_t digits = last - first + 1;
  if (first < integer_end && last > integer_end) --digits;  // the point
  return digits <= exact_digits;
}

}  // namespace

std::string float_text_cell_text(std::string_view text, bool single) {
  if (is_own_float_text(text, single ? 6 : 15)) return std::string(text);
  const std::string terminated(text);
  if (single) return float_cell_text(std::strtof(terminated.c_str(), nullptr));
  return float_cell_text(std::strtod(terminated.c_str(), nullptr));
}

std::optional<std::string> decimal_cell_text(std::string_view text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  const std::size_t int_start = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  std::string_view integer = text.substr(int_start, at - int_start);
  std::string_view fraction;
  if (at < text.size() && text[at] == '.') {
    const std::size_t frac_start = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    fraction = text.substr(frac_start, at - frac_start);
  }
  if (at != text.size() || (integer.empty() && fraction.empty()) || fraction.size() > 28) return std::nullopt;
  while (integer.size() > 1 && integer.front() == '0') integer.remove_prefix(1);
  // The unscaled digits must fit in 96 bits.
  std::string digits = std::string(integer) + std::string(fraction);
  const std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  static constexpr std::string_view kMax96 = "79228162514264337593543950335";
  if (digits.size() > kMax96.size() || (digits.size() == kMax96.size() && digits > kMax96)) return std::nullopt;
  std::string out = negative ? "-" : "";
  out += integer.empty() ? std::string_view("0") : integer;
  if (!fraction.empty()) {
    out.push_back('.');
    out += fraction;
  }
  return out;
}

std::optional<std::string> date_cell_text(std::string_view text) {
  std::size_t at = 0;
  auto date = parse_date(text, at);
  if (!date || !finish_era(text, at, *date)) return std::nullopt;
  return format_date(*date);
}

std::optional<std::string> time_cell_text(std::string_view text) {
  std::size_t at = 0;
  const auto time = parse_time(text, at);
  if (!time || at != text.size()) return std::nullopt;
  return format_time(*time);
}

std::optional<std::string> timestamp_cell_text(std::string_view text) {
  std::size_t at = 0;
  auto date = parse_date(text, at);
  if (!date || at >= text.size() || (text[at] != ' ' && text[at] != 'T')) return std::nullopt;
  ++at;
  const auto time = parse_time(text, at);
  if (!time || !finish_era(text, at, *date)) return std::nullopt;
  return format_date(*date) + " " + format_time(*time);
}

std::optional<std::string> timestamptz_cell_text(std::string_view text, bool assume_utc) {
  std::size_t at = 0;
  auto date = parse_date(text, at);
  if (!date || at >= text.size() || (text[at] != ' ' && text[at] != 'T')) return std::nullopt;
  ++at;
  auto time = parse_time(text, at);
  if (!time) return std::nullopt;
  std::int64_t offset = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const bool west = text[at++] == '-';
    const auto hours = read_digits(text, at, 2, true);
    if (!hours) return std::nullopt;
    offset = *hours * 3600;
    for (std::int64_t unit : {60, 1}) {
      if (at >= text.size() || text[at] != ':') break;
      ++at;
      const auto part = read_digits(text, at, 2, true);
      if (!part) return std::nullopt;
      offset += *part * unit;
    }
    if (west) offset = -offset;
  } else if (!assume_utc) {
    return std::nullopt;
  }
  if (!finish_era(text, at, *date)) return std::nullopt;
  const std::int64_t seconds = days_from_civil(date->year, date->month, date->day) * 86400 + time->hour * 3600 +
                               time->minute * 60 + time->second - offset;
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const std::int64_t rest = seconds - days * 86400;
  const Date utc_date = civil_from_days(days);
  TimeOfDay utc{static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60),
                time->nanos};
  return format_date(utc_date) + " " + format_time(utc) + " UTC";
}

namespace {

// The compact form written while the value is read, never built as a tree:
// a tree of a large aggregate (tens of megabytes of small objects) takes
// several times the text's own size. Each object's members are written in
// the order they come and sorted in place when it ends, so only the
// members of the objects still open are held apart from the text. The
// forms are those of nlohmann::json's compact dump, which the reading uses
// (strings, which the reading checked to be UTF-8, escaped as JSON requires
// and no further).
class CompactJsonWriter {
 public:
  using Json = nlohmann::json;

  explicit CompactJsonWriter(std::size_t expected) { out_.reserve(expected); }
  std::string take() { return std::move(out_); }

  bool null() {
    value_starts();
    out_ += "null";
    return true;
  }
  bool boolean(bool value) {
    value_starts();
    out_ += value ? "true" : "false";
    return true;
  }
  bool number_integer(Json::number_integer_t value) { return number(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    value_starts();
    // Grisu digits, ".0" on whole values, "null" past the double's range.
    out_ += Json(value).dump();
    return true;
  }
  bool string(Json::string_t& value) {
    value_starts();
    json::append_quoted(out_, value);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open('{'); }
  bool key(Json::string_t& name) {
    Frame& frame = frames_[depth_ - 1];
    close_member(frame);
    if (frame.count++) out_.push_back(',');
    if (!frame.members.empty() && !(frame.members.back().name < name)) frame.sorted = false;
    frame.members.push_back(Member{std::move(name), out_.size(), 0});
    json::append_quoted(out_, frame.members.back().name);
    out_.push_back(':');
    value_started_ = true;
    return true;
  }
  bool end_object() {
    Frame& frame = frames_[depth_ - 1];
    close_member(frame);
    if (!frame.sorted) sort_members(frame);
    out_.push_back('}');
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return open('['); }
  bool end_array() {
    out_.push_back(']');
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Member {
    std::string name;
    std::size_t begin;  // where `"name":` starts in out_
    std::size_t end;
  };
  struct Frame {
    bool sorted = true;
    std::size_t begin = 0;  // the opening brace
    std::size_t count = 0;
    std::vector<Member> members;
  };

  template <class Number>
  bool number(Number value) {
    value_starts();
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    return true;
  }

  // An array's element after the first follows a comma; an object's value
  // follows its key, which wrote the comma.
  void value_starts() {
    if (value_started_) {
      value_started_ = false;
      return;
    }
    if (depth_ && frames_[depth_ - 1].count++) out_.push_back(',');
  }

  bool open(char brace) {
    value_starts();
    // Frames are kept for reuse: a large aggregate opens and closes
    // millions of small objects.
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.sorted = true;
    frame.begin = out_.size();
    frame.count = 0;
    frame.members.clear();
    out_.push_back(brace);
    return true;
  }

  void close_member(Frame& frame) {
    if (!frame.members.empty() && frame.members.back().end == 0) frame.members.back().end = out_.size();
  }

  // The members in byte order of their names, the last of equal names kept.
  void sort_members(Frame& frame) {
    std::vector<Member>& members = frame.members;
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    std::string sorted;
    sorted.reserve(out_.size() - frame.begin);
    sorted.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
      if (sorted.size() > 1) sorted.push_back(',');
      sorted.append(out_, members[i].begin, members[i].end - members[i].begin);
    }
    out_.resize(frame.begin);
    out_ += sorted;
  }

  std::string out_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  bool value_started_ = false;
};

}  // namespace

std::optional<std::string> json_cell_text(std::string_view text) {
  CompactJsonWriter writer(text.size());
  if (!nlohmann::json::sax_parse(text, &writer)) return std::nullopt;
  return writer.take();
}

}  // namespace qv
