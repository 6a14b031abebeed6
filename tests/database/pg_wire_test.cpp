// The driver's own reading of PostgreSQL's messages: a server's answer is
// outside input, so a length or count that runs past its message is
// refused, never read beyond.
#include <gtest/gtest.h>

#include <string>

#include "database/pg_wire.h"

namespace qv {
namespace {

std::string u16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}
std::string column(std::string_view name, std::uint32_t type) {
  return std::string(name) + '\0' + u32(0) + u16(0) + u32(type) + u16(4) + u32(0xffffffffu) + u16(0);
}

TEST(PgWire, AnAnswersLengthsAndCountsStayWithinItsMessage) {
  EXPECT_EQ(pg_wire::body_bytes("T" + u32(4), 100), 0u);
  EXPECT_EQ(pg_wire::body_bytes("T" + u32(104), 100), 100u);
  EXPECT_EQ(pg_wire::body_bytes("T" + u32(105), 100), std::nullopt);  // past the limit
  EXPECT_EQ(pg_wire::body_bytes("T" + u32(3), 100), std::nullopt);    // shorter than its own length
  EXPECT_EQ(pg_wire::body_bytes("T" + u32(0xffffffffu), 1u << 30), std::nullopt);

  const std::string two = u16(2) + column("a", 23) + column("b", 25);
  const auto columns = pg_wire::row_description(two);
  ASSERT_TRUE(columns.has_value());
  ASSERT_EQ(columns->size(), 2u);
  EXPECT_EQ((*columns)[1].name, "b");
  EXPECT_EQ((*columns)[1].type, 25u);
  EXPECT_EQ((*columns)[1].length, -1);
  const struct {
    const char* name;
    std::string body;
  } descriptions[] = {
      {"count past the columns", u16(3) + column("a", 23) + column("b", 25)},
      {"cut inside a column", two.substr(0, two.size() - 3)},
      {"bytes after the last column", two + "x"},
      {"name without its end", u16(1) + "abc"},
  };
  for (const auto& d : descriptions) EXPECT_EQ(pg_wire::row_description(d.body), std::nullopt) << d.name;

  std::vector<std::optional<std::string>> values;
  ASSERT_TRUE(pg_wire::data_row(u16(3) + u32(2) + "ab" + u32(0xffffffffu) + u32(0), values));
  EXPECT_EQ(values, (std::vector<std::optional<std::string>>{"ab", std::nullopt, ""}));
  const struct {
    const char* name;
    std::string body;
  } rows[] = {
      {"value past the row", u16(1) + u32(3) + "ab"},
      {"length near 2^32", u16(1) + u32(0xfffffffeu) + "ab"},
      {"count past the values", u16(2) + u32(1) + "a"},
      {"bytes after the last value", u16(1) + u32(1) + "ab"},
      {"no count", std::string(1, '\0')},
  };
  for (const auto& r : rows) EXPECT_FALSE(pg_wire::data_row(r.body, values)) << r.name;
}

TEST(PgWire, AMessageReadWholeIsExactlyItsBody) {
  using namespace std::string_literals;
  const std::string error = "SERROR\0C57014\0Mcanceled\0\0"s;
  // Each well-formed body, and the same with one byte more: the first byte
  // of the next message, taken by a length one past its end.
  const struct {
    char type;
    std::string body;
  } messages[] = {{'1', ""},
                  {'2', ""},
                  {'n', ""},
                  {'I', ""},
                  {'Z', "I"},
                  {'C', "SELECT 3\0"s},
                  {'E', error},
                  {'N', error},
                  {'E', "\0"s},
                  {'S', "TimeZone\0UTC\0"s},
                  {'A', u32(42) + "chan\0payload\0"s}};
  for (const auto& m : messages) {
    SCOPED_TRACE(std::string(1, m.type) + m.body);
    EXPECT_TRUE(pg_wire::well_formed(m.type, m.body));
    EXPECT_FALSE(pg_wire::well_formed(m.type, m.body + 'D'));
    if (!m.body.empty()) EXPECT_FALSE(pg_wire::well_formed(m.type, m.body.substr(0, m.body.size() - 1)));
  }
  EXPECT_FALSE(pg_wire::well_formed('C', "SELECT\0 3\0"s));  // a second text inside the tag's message
  EXPECT_FALSE(pg_wire::well_formed('d', "copy data"));     // a type the stretch never reads whole
  EXPECT_EQ(pg_wire::fixed_length('Z'), 5u);
  EXPECT_EQ(pg_wire::fixed_length('2'), 4u);
  EXPECT_EQ(pg_wire::fixed_length('D'), std::nullopt);
}

TEST(PgWire, TagsCountRowsAsLibpqDoes) {
  const struct {
    std::string_view tag;
    std::uint64_t rows;
  } tags[] = {{"SELECT 3", 3}, {"INSERT 0 7", 7}, {"FETCH 5001", 5001}, {"UPDATE 2", 2},
              {"DECLARE CURSOR", 0}, {"BEGIN", 0}, {"CREATE TABLE", 0}, {"SELECT x", 0}};
  for (const auto& t : tags) EXPECT_EQ(pg_wire::command_rows(std::string(t.tag) + '\0'), t.rows) << t.tag;
}

TEST(PgWire, AnErrorsFieldsAreReadAndItsMessagesWrittenWhole) {
  const std::string body = std::string("SERROR\0C42P01\0Mrelation \"x\" does not exist\0P15\0Rparser\0", 56) + '\0';
  const pg_wire::ErrorFields fields = pg_wire::error_fields(body);
  EXPECT_EQ(fields.state, "42P01");
  EXPECT_EQ(fields.primary, "relation \"x\" does not exist");
  EXPECT_EQ(fields.routine, "parser");
  EXPECT_EQ(fields.position, 15u);
  EXPECT_FALSE(fields.has_context);
  // A field cut before its end is dropped, not read past the message.
  EXPECT_EQ(pg_wire::error_fields(std::string("C42P0", 5)).state, "");

  std::string out;
  const DbParam params[] = {std::string("ab"), std::nullopt};
  pg_wire::bind(out, "p", "s", params);
  ASSERT_EQ(out.size(), 1 + 4 + 2 + 2 + 2 + 2 + (4 + 2) + 4 + 2u);
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(out.substr(1, 4), u32(static_cast<std::uint32_t>(out.size() - 1)));
  EXPECT_EQ(out.substr(out.size() - 6, 4), u32(0xffffffffu));  // the NULL
  std::string parsed;
  EXPECT_THROW(pg_wire::parse(parsed, "", std::string("SELECT 1\0; DROP", 15)), std::invalid_argument);
}

}  // namespace
}  // namespace qv
