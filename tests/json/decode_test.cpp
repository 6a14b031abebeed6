#include "json/decode.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/command_args.h"
#include "json/direct.h"
#include "json/repeated_keys.h"

namespace {

enum class Shape { Circle, Square, Line };

struct Item {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  bool flag = true;
  Shape shape = Shape::Circle;
};

struct Strict {
  std::string id;
};

struct Bag {
  std::string id;
  std::vector<std::string> tags;
  std::string label;
};

// Another naming of the shapes, kept apart from the codec.
struct ShapeLetters {
  static constexpr std::string_view name = "ShapeLetter";
  static constexpr std::array variants{std::pair{Shape::Circle, std::string_view("c")},
                                       std::pair{Shape::Square, std::string_view("s")},
                                       std::pair{Shape::Line, std::string_view("l")}};
};

// A flag written as one of two names.
struct LitNames {
  static constexpr std::string_view name = "Lit";
  static constexpr std::array variants{std::pair{false, std::string_view("dark")},
                                       std::pair{true, std::string_view("lit")}};
};

struct Marked {
  Shape shape = Shape::Circle;
  bool lit = false;
  std::deque<std::string> lines;
};

// A record whose long list is read beside the rest of it.
struct Shelf {
  std::string id;
  std::vector<Item> items;
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::string label;
};

struct Ledger {
  std::string id;
  std::map<std::string, Item> items;
  std::vector<std::string> notes;
  std::string label;
};

}  // namespace

template <>
struct qv::json::Codec<Shape> : qv::json::Enum<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::array variants{std::pair{Shape::Circle, std::string_view("circle")},
                                       std::pair{Shape::Square, std::string_view("square")},
                                       std::pair{Shape::Line, std::string_view("line")}};
};

template <>
struct qv::json::Codec<Item> : qv::json::Record<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::tuple{
      Field{"name", &Item::name},
      Field{"count", &Item::count},
      Field{"note", &Item::note, kSkipIfNone},
      Field{"flag", &Item::flag, kDefaulted},
      Field{"shape", &Item::shape, kDefaulted},
  };
};

template <>
struct qv::json::Codec<Strict> : qv::json::Record<Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto fields = std::tuple{Field{"id", &Strict::id}};
};

template <>
struct qv::json::Codec<Bag> : qv::json::Record<Bag> {
  static constexpr std::string_view name = "Bag";
  static constexpr auto fields = std::tuple{
      Field{"id", &Bag::id},
      Field{"tags", &Bag::tags, kSkipIfEmpty},
      Field{"label", &Bag::label, kSkipIfEmpty | kDefaulted},
  };
};

template <>
struct qv::json::Codec<Marked> : qv::json::Record<Marked> {
  static constexpr std::string_view name = "Marked";
  static constexpr auto fields = std::tuple{
      Field{"shape", &Marked::shape, kRequired, With<Enum<Shape, ShapeLetters>>{}},
      Field{"lit", &Marked::lit, kRequired, With<Enum<bool, LitNames>>{}},
      Field{"lines", &Marked::lines},
  };
};

template <>
struct qv::json::Codec<Shelf> : qv::json::Record<Shelf> {
  static constexpr std::string_view name = "Shelf";
  static constexpr auto fields = std::tuple{
      Field{"id", &Shelf::id},
      Field{"items", &Shelf::items, kDefaulted | kReadBeside},
      Field{"counts", &Shelf::counts, kDefaulted},
      Field{"label", &Shelf::label, kDefaulted},
  };
};

template <>
struct qv::json::Codec<Ledger> : qv::json::Record<Ledger> {
  static constexpr std::string_view name = "Ledger";
  static constexpr auto fields = std::tuple{
      Field{"id", &Ledger::id},
      Field{"items", &Ledger::items, kDefaulted | kReadBeside},
      Field{"notes", &Ledger::notes, kDefaulted | kReadBeside},
      Field{"label", &Ledger::label, kDefaulted},
  };
};

namespace qv::json {
namespace {

std::string failure_of_text(std::string_view text) {
  try {
    decode_text<std::vector<Item>>(text);
  } catch (const Error& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(DecodeRecord, AcceptsObjectAndPositionalForms) {
  const auto items = decode_text<std::vector<Item>>(
      R"([{"count": 2, "name": "a", "extra": [1], "shape": "line"}, ["b", 3, "n"], ["c", 4, null, false, "square"]])");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(items[0].count, 2u);
  EXPECT_FALSE(items[0].note.has_value());
  EXPECT_TRUE(items[0].flag);
  EXPECT_EQ(items[0].shape, Shape::Line);
  EXPECT_EQ(items[1].note, "n");
  EXPECT_FALSE(items[2].flag);
  EXPECT_EQ(items[2].shape, Shape::Square);
}

TEST(DecodeRecord, EncodesInDeclarationOrderAndSkipsEmptyOptionals) {
  Item item{"x", 7, std::nullopt, false, Shape::Square};
  EXPECT_EQ(encode(item).dump(), R"({"name":"x","count":7,"flag":false,"shape":"square"})");
  item.note = "hi";
  EXPECT_EQ(encode(item).dump(), R"({"name":"x","count":7,"note":"hi","flag":false,"shape":"square"})");
}

// The serde reader's wording and position for each kind of refusal.
TEST(DecodeRecord, EmptySequencesAreLeftOutWhereTheFieldAsks) {
  struct Case {
    Bag bag;
    std::string written;
  };
  const std::vector<Case> cases = {
      {Bag{"a", {}, ""}, R"({"id":"a"})"},
      {Bag{"a", {"x", "y"}, ""}, R"({"id":"a","tags":["x","y"]})"},
      {Bag{"a", {}, "z"}, R"({"id":"a","label":"z"})"},
      {Bag{"a", {"x"}, "z"}, R"({"id":"a","tags":["x"],"label":"z"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.bag).dump(), c.written);
    EXPECT_EQ(encode(Bag(c.bag)).dump(), c.written) << "given up";
  }
  // Leaving a key out when writing does not make it optional when reading.
  EXPECT_EQ(decode_value<Bag>(Json::parse(R"({"id":"a","tags":[]})")).label, "");
  try {
    decode_value<Bag>(Json::parse(R"({"id":"a"})"));
    ADD_FAILURE() << "accepted a bag without tags";
  } catch (const Error& error) {
    EXPECT_EQ(error.reason(), "missing field `tags`");
  }
}

// A field with a codec of its own is written and read through it, in the
// object and the positional form; its refusals name its own variants.
TEST(DecodeRecord, FieldsWrittenThroughTheirOwnCodec) {
  const Marked marked{Shape::Line, true, {"a", "b"}};
  EXPECT_EQ(encode(marked).dump(), R"({"shape":"l","lit":"lit","lines":["a","b"]})");
  EXPECT_EQ(encode(Marked(marked)).dump(), R"({"shape":"l","lit":"lit","lines":["a","b"]})") << "given up";
  for (const char* text : {R"({"lines":["a","b"],"lit":"lit","shape":"l"})", R"(["l","lit",["a","b"]])"}) {
    const Marked read = decode_text<Marked>(text);
    EXPECT_EQ(read.shape, Shape::Line) << text;
    EXPECT_TRUE(read.lit) << text;
    EXPECT_EQ(read.lines, (std::deque<std::string>{"a", "b"})) << text;
  }
  EXPECT_FALSE(decode_text<Marked>(R"({"shape":"c","lit":"dark","lines":[]})").lit);
  const std::pair<const char*, const char*> refused[] = {
      {R"({"shape":"line","lit":"lit","lines":[]})",
       "unknown variant `line`, expected one of `c`, `s`, `l` at line 1 column 15"},
      {R"({"shape":"c","lit":true,"lines":[]})", "expected value at line 1 column 20"},
  };
  for (const auto& [text, reason] : refused) {
    try {
      decode_text<Marked>(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(), reason) << text;
    }
  }
}

// A record or sequence given up hands its texts over to the value, down
// through sequences and optional values, instead of copying them.
TEST(DecodeRecord, GivenUpValuesMoveTheirTextsIn) {
  const std::string long_text(1000, 'q');
  Bag bag{"a", {long_text, long_text}, long_text};
  const char* tag = bag.tags[1].data();
  const char* label = bag.label.data();
  const Json record = encode(std::move(bag));
  EXPECT_EQ(record["tags"][1].get_ref<const std::string&>().data(), tag);
  EXPECT_EQ(record["label"].get_ref<const std::string&>().data(), label);
  EXPECT_EQ(record["tags"][0], long_text);

  std::vector<std::vector<std::optional<std::string>>> rows{{long_text, std::nullopt}, {std::nullopt, long_text}};
  const char* cell = rows[1][1]->data();
  const Json grid = encode(std::move(rows));
  EXPECT_EQ(grid.dump(), Json::array({Json::array({long_text, nullptr}), Json::array({nullptr, long_text})}).dump());
  EXPECT_EQ(grid[1][1].get_ref<const std::string&>().data(), cell);
  EXPECT_EQ(encode(std::vector<bool>{true, false}).dump(), "[true,false]");
}

TEST(DecodeEnum, NamesFromATableApartFromTheCodec) {
  using Letters = Enum<Shape, ShapeLetters>;
  const std::vector<std::pair<Shape, std::string>> cases = {
      {Shape::Circle, "c"}, {Shape::Square, "s"}, {Shape::Line, "l"}};
  for (const auto& [shape, letter] : cases) {
    EXPECT_EQ(Letters::encode(shape), Json(letter));
    EXPECT_EQ(Letters::decode(Node(Json(letter))), shape);
    EXPECT_EQ(Letters::name_of(shape), letter);
  }
  EXPECT_EQ(Letters::expected(), "enum ShapeLetter");
  try {
    Letters::decode(Node(Json("circle")));
    ADD_FAILURE() << "accepted the codec's name";
  } catch (const Error& error) {
    EXPECT_EQ(error.reason(), "unknown variant `circle`, expected one of `c`, `s`, `l`");
  }
}

TEST(DecodeRecord, RefusalsFromTextCarryReaderTextAndPosition) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([{"name": "a"}])", "missing field `count` at line 1 column 14"},
      {R"([{"name": 5, "count": 1}])", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"([{"name": "a", "count": -1}])", "invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {R"([{"name": "a", "count": 22.0}])", "invalid type: floating point `22.0`, expected u32 at line 1 column 28"},
      {R"([{"name": "a", "count": 5000000000}])", "invalid value: integer `5000000000`, expected u32 at line 1 column 34"},
      {R"([{"name": "a", "count": 1, "name": "b"}])", "duplicate field `name` at line 1 column 33"},
      {R"([{"name": "a", "count": 1, "shape": "oval"}])",
       "unknown variant `oval`, expected one of `circle`, `square`, `line` at line 1 column 42"},
      {R"([{"name": "a", "count": 1, "shape": 3}])", "expected value at line 1 column 37"},
      {R"([{"name": [], "count": 1}])", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"([["a"]])", "invalid length 1, expected struct Item with 5 elements at line 1 column 6"},
      {R"([["a", 1, null, true, "line", 9]])", "invalid length 6, expected fewer elements in array at line 1 column 31"},
      {R"([5])", "invalid type: integer `5`, expected struct Item at line 1 column 2"},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"name": null, "count": 1}])", "invalid type: null, expected a string at line 1 column 14"},
      {R"([{"name": "it's \"q\"", "count": true}])",
       "invalid type: boolean `true`, expected u32 at line 1 column 37"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(failure_of_text(text), message) << text;
}

TEST(DecodeRecord, RefusalsFromValuesHaveNoPosition) {
  const std::pair<Json, std::string_view> cases[] = {
      {Json::parse(R"({"count": 1})"), "missing field `name`"},
      {Json::parse(R"({"name": "a", "count": "1"})"), "invalid type: string \"1\", expected u32"},
      {Json::parse(R"({"name": "a", "count": 1, "shape": 3})"), "invalid type: integer `3`, expected string or map"},
      {Json::parse(R"(["a", 1, null, true, "line", 9])"), "invalid length 6, expected fewer elements in array"},
      {Json::parse(R"({"name": "a", "count": 1, "shape": {"line": 1}})"),
       "invalid type: integer `1`, expected unit variant"},
  };
  for (const auto& [value, message] : cases) {
    try {
      decode_value<Item>(value);
      ADD_FAILURE() << value.dump();
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), message);
      EXPECT_FALSE(error.position().has_value());
    }
  }
  EXPECT_EQ(decode_value<Item>(Json::parse(R"({"name":"a","count":1,"shape":{"line":null}})")).shape, Shape::Line);
}

TEST(DecodeRecord, UnknownFieldsRefusedWhereTheRecordAsks) {
  try {
    decode_text<Strict>(R"({"id": "1", "other" : 2})");
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "unknown field `other`, expected `id` at line 1 column 20");
  }
}

TEST(DecodeScalars, IntegerRanges) {
  EXPECT_EQ(decode_value<std::int64_t>(Json(-5)), -5);
  EXPECT_EQ(decode_value<std::uint64_t>(Json(18446744073709551615ULL)), 18446744073709551615ULL);
  EXPECT_THROW(decode_value<std::int64_t>(Json(18446744073709551615ULL)), Error);
  EXPECT_THROW(decode_value<std::uint16_t>(Json(70000)), Error);
  EXPECT_EQ(decode_value<double>(Json(3)), 3.0);
  EXPECT_EQ(decode_value<std::optional<int>>(Json(nullptr)), std::nullopt);
}

// A field repeated after a great many other members is refused at the
// repeated key, as in a small object.
TEST(DecodeText, DuplicateFieldFarIntoALargeObjectIsRefusedWhereItStands) {
  std::string text = R"([{"name": "a", "count": 1)";
  for (int i = 0; i < 100'000; ++i) text += ",\n  \"x" + std::to_string(i) + "\": 0";
  text += ",\n  \"count\": 2}]";
  try {
    qv::json::decode_text<std::vector<Item>>(text);
    ADD_FAILURE() << "accepted";
  } catch (const qv::json::Error& error) {
    EXPECT_STREQ(error.what(), "duplicate field `count` at line 100002 column 9");
  }
}

// The direct reader takes a record's text straight into it, its long list
// on a thread beside the rest, and leaves every text it does not take
// plainly to the tree reader: on each text below both give the same record,
// or the same refusal.
TEST(DirectRead, AgreesWithTheTreeReaderWithAListReadBeside) {
  std::atomic<int> started{0};
  const DirectReader::Beside beside = [&started](std::function<void()> work, std::size_t) -> std::function<void()> {
    ++started;
    auto thread = std::make_shared<std::thread>(std::move(work));
    return [thread] { thread->join(); };
  };
  const std::string item = R"({"name":"a","count":1,"shape":"line"})";
  // Containers nested just deep enough for the tree reader to refuse them,
  // inside an item read beside: three levels stand around the list.
  const std::string deep = R"({"name":"d","count":2,"x":)" + std::string(125, '[') + std::string(125, ']') + "}";
  const std::string fits = R"({"name":"d","count":2,"x":)" + std::string(124, '[') + std::string(124, ']') + "}";
  const struct {
    std::string text;
    bool direct;
  } cases[] = {
      {R"({"id":"s","items":[)" + item + "," + item + R"(],"counts":[["k",7]],"label":"l"})", true},
      {R"( {"label":"l", "items" : [ )" + item + R"( ] , "id":"s"} )", true},
      {R"({"id":"s","items":[],"extra":{"items":[1,]}})", false},
      {R"({"id":"s","items":[)" + fits + "]}", true},
      {R"({"id":"s","items":[)" + deep + "]}", false},
      {R"({"id":"s","items":[{"name":"a","count":1,"name":"b"}]})", false},
      {R"({"id":"s","items":[{"name":"a","count":1}{"name":"b","count":2}]})", false},
      {R"({"id":"s","items":[{"name":"a "]}\","count":1.0}]})", false},
      {R"({"id":"s","items":[{"name":"a","count":1}],"items":[]})", false},
      {R"({"id":"s","items":[{"name":"a","count":1}]} [)", false},
      {R"({"id":"s","items":[{"name":"a)", false},
      {R"({"id":"s","items":[{"name":"a","count":-1}]})", false},
      {R"({"id":"s","items":[{"name":"a","count":1,"shape":"oval"}]})", false},
      {R"({"id":"s","counts":[["k",1,2]]})", false},
      // Keys and strings are taken as they stand in the text only when they
      // hold no escape: the others are decoded first, and a byte that is no
      // UTF-8 stops both ways alike.
      {R"({"id":"s","items":[{"na\u006de":"a","c\"ount":3,"count":1}],"l\u00e1bel":"x"})", true},
      {R"({"id":"s\"\\\n","items":[{"name":"a\u00e9\ud83d\ude00","count":1,"note":"\""}],"label":"\/"})", true},
      {R"({"id":"ção 日本","items":[{"name":"ü","count":1,"nöte":"é"}],"ŀabel":"ĸ"})", true},
      {"{\"id\":\"s\",\"items\":[{\"na\xffme\":\"a\",\"count\":1}]}", false},
      {"{\"id\":\"s\xc3\",\"items\":[]}", false},
      {R"({"id":"s","items":[{"name":"a","count":1,"na\u006de":"b"}]})", false},
      {R"({"id":"s","items":[{"name":"a","cou)", false},
      {R"({"id":"s","items":[{"name":"a","count":1,"x\q":1}]})", false},
  };
  for (const auto& c : cases) {
    std::string tree;
    try {
      tree = write_compact(encode(decode_text<Shelf>(c.text)));
    } catch (const Error& error) {
      tree = std::string("refused: ") + error.what();
    }
    const int before = started.load();
    const std::optional<Shelf> direct = read_direct<Shelf>(c.text, beside);
    EXPECT_EQ(direct.has_value(), c.direct) << c.text;
    if (direct) {
      EXPECT_EQ(write_compact(encode(*direct)), tree) << c.text;
      EXPECT_GT(started.load(), before) << "the list was not read beside: " << c.text;
    }
    std::string read;
    try {
      read = write_compact(encode(read_text<Shelf>(c.text, beside)));
    } catch (const Error& error) {
      read = std::string("refused: ") + error.what();
    }
    EXPECT_EQ(read, tree) << c.text;
  }
}

// A long map is read in two parts, the later from a member near the middle
// of the text on, on a thread beside: the two ways still agree on every text,
// whether the place guessed is a member of the map, lies inside a member's
// value, or past the map's end, and whatever a part holds.
TEST(DirectRead, AgreesWithTheTreeReaderWithAMapReadInTwoParts) {
  std::atomic<int> started{0};
  const DirectReader::Beside beside = [&started](std::function<void()> work, std::size_t) -> std::function<void()> {
    ++started;
    auto thread = std::make_shared<std::thread>(std::move(work));
    return [thread] { thread->join(); };
  };
  constexpr int kMembers = 3'000;
  // The map's members, each on a line of its own as the store writes them;
  // `value(i)` is the text of member i, `key(i)` its key.
  const auto ledger = [](const auto& key, const auto& value, std::string tail = {}, std::string head = {}) {
    std::string text = "{\n  \"id\": \"l\"," + head + "\n  \"items\": {";
    for (int i = 0; i < kMembers; ++i) {
      text += i == 0 ? "\n    \"" : ",\n    \"";
      text += key(i) + "\": " + value(i);
    }
    text += "\n  }" + tail + "\n}";
    return text;
  };
  const auto key = [](int i) {
    std::string digits = std::to_string(i);
    return "k" + std::string(5 - digits.size(), '0') + digits;
  };
  const auto item = [](int i) { return R"({"name":"item","count":)" + std::to_string(i) + "}"; };
  const auto with = [&](int at, std::string other) {
    return [at, other, &item](int i) { return i == at ? other : item(i); };
  };
  const auto nested = [](int levels) {
    return R"({"name":"d","count":2,"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // One value spans the middle, its own lines indented as the members.
  std::string inside = R"({"name":"wide","count":1,"x":{)";
  for (int i = 0; i < 20'000; ++i) inside += (i == 0 ? "\n    \"a" : ",\n    \"a") + std::to_string(i) + "\": 0";
  inside += "\n    }}";
  // A short map, then a long list whose lines look like its members.
  std::string notes = R"({"id": "l", "items": {)" "\n    \"a\": " + item(1) + "\n  },\n  \"notes\": [";
  for (int i = 0; i < 10'000; ++i) notes += (i == 0 ? "\n    \"note\"" : ",\n    \"note\"");
  notes += "\n  ]\n}";

  // A long list read beside, its end found by its lines.
  std::string list = "\n  \"notes\": [";
  for (int i = 0; i < 3'000; ++i) list += (i == 0 ? "\n    \"n" : ",\n    \"n") + std::to_string(i) + "\"";
  list += "\n  ],";

  const struct {
    std::string what;
    std::string text;
    bool direct;
    bool split;
  } cases[] = {
      {"a list read beside before the map", ledger(key, item, {}, list), true, true},
      {"a list read beside, a fault late in it",
       ledger(key, item, {}, list.substr(0, list.size() - 20) + "\\q" + list.substr(list.size() - 20)), false, false},
      {"as written", ledger(key, item, ",\n  \"notes\": [\"n\"],\n  \"label\": \"x\""), true, true},
      {"an earlier key again at the end",
       ledger([&](int i) { return i == kMembers - 1 ? key(5) : key(i); }, item), true, true},
      {"a later key again at the end", ledger([&](int i) { return i == kMembers - 1 ? key(kMembers - 9) : key(i); }, item),
       true, true},
      // Each value is read into its place in the map: a key's later value
      // keeps nothing of the earlier one.
      {"a key again, the later value without the earlier one's fields",
       ledger([&](int i) { return i == 8 ? key(7) : key(i); },
              with(7, R"({"name":"a","count":1,"note":"n","flag":false,"shape":"square"})")),
       true, true},
      {"keys out of order", ledger([&](int i) { return key(kMembers - 1 - i); }, item), true, true},
      {"a fault late", ledger(key, with(kMembers - 100, R"({"name":"a","count":-1})")), false, false},
      {"a fault early", ledger(key, with(100, R"({"name":"a","count":-1})")), false, false},
      {"as deep as allowed late", ledger(key, with(kMembers - 100, nested(124))), true, true},
      {"too deep late", ledger(key, with(kMembers - 100, nested(125))), false, false},
      {"a string cut late", ledger(key, with(kMembers - 100, R"({"name":"a)")), false, false},
      {"a repeated field after the map", ledger(key, item, ",\n  \"label\": \"x\",\n  \"label\": \"y\""), false, false},
      {"the guess inside a value", ledger(key, with(kMembers / 2, inside)), true, false},
      {"the guess past the map", notes, true, false},
  };
  for (const auto& c : cases) {
    std::string tree;
    try {
      tree = write_compact(encode(decode_text<Ledger>(c.text)));
    } catch (const Error& error) {
      tree = std::string("refused: ") + error.what();
    }
    const int before = started.load();
    const std::optional<Ledger> direct = read_direct<Ledger>(c.text, beside);
    EXPECT_EQ(direct.has_value(), c.direct) << c.what;
    // Texts of megabytes: only the case is named when they differ.
    if (direct) EXPECT_TRUE(write_compact(encode(*direct)) == tree) << c.what;
    if (c.split) EXPECT_GT(started.load(), before) << "not read in two parts: " << c.what;
    std::string read;
    try {
      read = write_compact(encode(read_text<Ledger>(c.text, beside)));
    } catch (const Error& error) {
      read = std::string("refused: ") + error.what();
    }
    EXPECT_TRUE(read == tree) << c.what;
    // Compact, with no lines to split at, it reads the same.
    if (c.direct) {
      const std::string compact = write_compact(Json::parse(c.text));
      EXPECT_TRUE(write_compact(encode(read_text<Ledger>(compact, beside))) == tree) << c.what;
    }
  }
}

TEST(CommandArgs, RejectionTexts) {
  const Json payload = Json::parse(R"({"id": null, "name": "x", "count": -2})");
  const CommandArgs args("duplicate_profile", payload);
  EXPECT_EQ(args.get<std::string>("name"), "x");
  EXPECT_EQ(args.get<std::optional<std::string>>("id"), std::nullopt);
  EXPECT_EQ(args.get<std::optional<std::string>>("absent"), std::nullopt);

  const std::pair<std::function<void()>, std::string_view> cases[] = {
      {[&] { args.get<std::string>("absent"); },
       "invalid args `absent` for command `duplicate_profile`: command duplicate_profile missing required key absent"},
      {[&] { args.get<std::string>("id"); },
       "invalid args `id` for command `duplicate_profile`: invalid type: null, expected a string"},
      {[&] { args.get<std::uint64_t>("count"); },
       "invalid args `count` for command `duplicate_profile`: invalid value: integer `-2`, expected u64"},
  };
  for (const auto& [call, text] : cases) {
    try {
      call();
      ADD_FAILURE() << text;
    } catch (const ShellRejection& rejection) {
      EXPECT_EQ(rejection.text(), text);
    }
  }

  const Json not_object = Json::array();
  const CommandArgs positional("read_portable_backup", not_object);
  EXPECT_EQ(positional.get<std::optional<std::string>>("path"), std::nullopt);
  EXPECT_THROW(positional.get<std::string>("path"), ShellRejection);
}

// A long text taken over by the body leaves the call's payload holding an
// empty string, with no copy made: the very buffer moves. Over a payload the
// call does not own, the body gets a copy and the payload stays. Missing or
// mistyped arguments are refused as get<std::string> refuses them.
TEST(CommandArgs, TakenTextsMoveOutOfAnOwnedPayload) {
  Json owned = Json::parse(R"({"content": "", "count": 3})");
  owned["content"] = std::string(100'000, 'Q');
  const char* buffer = owned["content"].get_ref<const std::string&>().data();
  const CommandArgs args("documents_export_local", owned);
  const std::string taken = args.take_text("content");
  EXPECT_EQ(taken, std::string(100'000, 'Q'));
  EXPECT_EQ(taken.data(), buffer);
  EXPECT_EQ(owned["content"], "");

  const Json kept = Json::parse(R"({"content": "abc"})");
  EXPECT_EQ(CommandArgs("documents_export_local", kept).take_text("content"), "abc");
  EXPECT_EQ(kept["content"], "abc");

  for (const char* key : {"count", "absent"}) {
    EXPECT_THROW((void)args.take_text(key), ShellRejection) << key;
    std::string copied_rejection;
    try {
      (void)args.get<std::string>(key);
    } catch (const ShellRejection& rejection) {
      copied_rejection = rejection.text();
    }
    try {
      (void)args.take_text(key);
    } catch (const ShellRejection& rejection) {
      EXPECT_EQ(rejection.text(), copied_rejection);
    }
  }
}

// A request's arguments arrive inside the request's text, whose reader keeps
// only the last value of a repeated key. A repeat, as an argument's own key or
// anywhere inside its value, refuses the call naming that argument; the
// first repeat in the text decides.
TEST(CommandArgs, RepeatedKeyRefusesTheArgumentThatHoldsIt) {
  const std::string prefix = "invalid args `";
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"name": "a", "name": "b"})", prefix + "name` for command `db_update_cell`: duplicate field `name`"},
      // Even a repeat whose values agree, or whose last value is null.
      {R"({"name": "a", "name": "a"})", prefix + "name` for command `db_update_cell`: duplicate field `name`"},
      {R"({"name": "a", "name": null})", prefix + "name` for command `db_update_cell`: duplicate field `name`"},
      {R"({"profileId": "p", "input": {"table": "t", "column": "c", "table": "u"}})",
       prefix + "input` for command `db_update_cell`: duplicate field `table`"},
      {R"({"items": [{"name": "a", "count": 1}, {"name": "b", "count": 1, "count": 2}]})",
       prefix + "items` for command `db_update_cell`: duplicate field `count`"},
      {R"({"input": {"extra": {"deep": [{"x": 1, "x": 2}]}}})",
       prefix + "input` for command `db_update_cell`: duplicate field `x`"},
      {R"({"a": {"b": 1}, "c": {"d": 1, "d": 2}, "a": 3})", prefix + "c` for command `db_update_cell`: duplicate field `d`"},
      // The same key in sibling objects, or at two depths, is no repeat.
      {R"({"items": [{"name": "a"}, {"name": "b"}], "name": {"name": 1}})", ""},
      {R"({})", ""},
  };
  for (const auto& [text, expected] : cases) {
    const std::string request = std::string(R"({"command": "db_update_cell", "args": )") + std::string(text) + "}";
    const Document document = parse_document(request);
    ASSERT_EQ(repeated_member(document.duplicates, {"command", "args"}), nullptr) << text;
    const CommandArgs args("db_update_cell", document.value["args"]);
    try {
      refuse_repeated_arguments(args, duplicates_within(document.duplicates, "args"));
      EXPECT_EQ(expected, "") << text;
    } catch (const ShellRejection& rejection) {
      EXPECT_EQ(rejection.text(), expected) << text;
    }
  }
}

// The request's own members repeated are told apart from the same keys
// repeated inside its arguments.
TEST(CommandArgs, RepeatedRequestMemberIsFoundOnlyAtTheTop) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"({"command": "a", "args": {}, "command": "b"})", "command"},
      {R"({"args": {"x": 1}, "command": "a", "args": {}})", "args"},
      {R"({"command": "a", "args": {"command": 1, "command": 2, "args": {"args": 1, "args": 2}}})", std::nullopt},
      {R"({"command": "a", "other": 1, "other": 2})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const Document document = parse_document(text);
    const DuplicateKey* repeated = repeated_member(document.duplicates, {"command", "args"});
    EXPECT_EQ(repeated ? std::optional<std::string>(repeated->key) : std::nullopt, expected) << text;
  }
}

}  // namespace
}  // namespace qv::json
