// Typed decoding and encoding of JSON values.
//
// Each type has a Codec<T> with decode(Node), encode(value) and expected().
// Decoding refuses what the serde reader refuses, in its words: "invalid type:
// string \"x\", expected u64", "invalid value: integer `-1`, expected u32",
// "missing field `id`", "duplicate field `id`", "unknown variant `x`, expected
// one of `a`, `b`, `c`", "invalid length 1, expected struct X with 3 elements".
// When the value was read from text, the failure carries the line and column
// where the serde reader would have stopped.
//
// Records list their fields once; they decode from an object (any member
// order, unknown members ignored) or from an array holding the fields in
// declaration order, and encode as an object in declaration order:
//
//   template <> struct qv::json::Codec<Entry> : qv::json::Record<Entry> {
//     static constexpr std::string_view name = "Entry";
//     static constexpr auto fields = std::tuple{
//         qv::json::Field{"key_type", &Entry::key_type},
//         qv::json::Field{"note", &Entry::note, qv::json::kSkipIfNone}};
//   };
//
// Enumerations of names list their variants:
//
//   template <> struct qv::json::Codec<Kind> : qv::json::Enum<Kind> {
//     static constexpr std::string_view name = "Kind";
//     static constexpr std::array variants{
//         std::pair{Kind::Ssh, std::string_view("ssh")}, ...};
//   };
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/codec_fwd.h"
#include "json/error.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"

namespace qv::json {

// The text a value was read from, for positions in failures.
struct Source {
  std::string_view text;
  const std::vector<DuplicateKey>* duplicates = nullptr;
};

enum class Anchor {
  Start,      // at the first byte of the value
  StartPeek,  // having looked at the first byte of the value
  End,        // after the last byte of the value
};

// A value under decoding together with its place in the document.
class Node {
 public:
  explicit Node(const Json& value, const Source* source = nullptr) : value_(&value), source_(source) {}
  Node(const Json& value, const Node& parent, std::string_view key)
      : value_(&value),
        source_(parent.source_),
        parent_(&parent),
        key_(key),
        keyed_(true),
        buffered_(parent.buffered_) {}
  Node(const Json& value, const Node& parent, std::size_t index)
      : value_(&value), source_(parent.source_), parent_(&parent), index_(index), buffered_(parent.buffered_) {}

  const Json& value() const { return *value_; }
  const Source* source() const { return source_; }
  // Read from text and reported as the text reader reports: with positions,
  // and in its own words where they differ from those for a parsed value.
  bool from_text() const { return source_ != nullptr && !buffered_; }
  Path path() const;

  // The same value read as a whole first and decoded afterwards, as the serde
  // reader does with the body of an internally tagged value: failures inside
  // it carry no position of their own (the tagged value places them) and are
  // worded as for a parsed value. Repeated keys are still seen.
  Node buffered() const {
    Node out = *this;
    out.buffered_ = true;
    return out;
  }

  [[noreturn]] void fail(const std::string& reason, Anchor anchor) const;
  [[noreturn]] void invalid_type(std::string_view expected) const;
  [[noreturn]] void invalid_value(std::string_view expected) const;
  [[noreturn]] void invalid_length(std::size_t length, std::string_view expected) const;
  [[noreturn]] void unknown_variant(std::string_view variant, std::span<const std::string_view> expected) const;
  [[noreturn]] void missing_field(std::string_view field) const;
  [[noreturn]] void duplicate_field(std::string_view field) const;
  [[noreturn]] void unknown_field(std::string_view field, std::span<const std::string_view> expected) const;
  // An array longer than the `expected_count` elements (after the first
  // `offset` ones) that a record, tuple or variant takes.
  [[noreturn]] void too_many_elements(std::size_t expected_count, std::size_t offset = 0) const;
  // Whether member `key` of this object was repeated in the source text.
  bool has_duplicate(std::string_view key) const;

 private:
  [[noreturn]] void fail_at(const std::string& reason, std::size_t index) const;
  std::size_t member_key_end(std::string_view key) const;

  const Json* value_;
  const Source* source_;
  const Node* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool keyed_ = false;
  bool buffered_ = false;
};

// How the serde reader names a value it did not expect.
std::string unexpected(const Json& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

template <class T>
T decode(const Node& node) {
  return Codec<T>::decode(node);
}

template <class T>
Json encode(const T& value) {
  return Codec<T>::encode(value);
}

// A value that is given up: its strings move into the JSON value instead of
// being copied (an answer carrying megabytes of text holds them once).
template <class T>
  requires(!std::is_lvalue_reference_v<T>)
Json encode(T&& value) {
  return Codec<std::remove_cvref_t<T>>::encode(std::move(value));
}

// Decodes a value that did not come from text (no positions, no duplicates).
template <class T>
T decode_value(const Json& value) {
  return Codec<T>::decode(Node(value));
}

// Strict parse plus decode; failures carry the line and column.
template <class T>
T decode_text(std::string_view text) {
  const Document document = parse_document(text);
  const Source source{text, &document.duplicates};
  return Codec<T>::decode(Node(document.value, &source));
}

// The direct reading of text (json/direct.h) stops here: the text is read
// again the tree way.
struct NotDirect {};

// The next value of a direct reader through the codec `C`: its own direct
// read, or its decode of the value's tree (which must repeat no key).
template <class C, class R>
auto read_via(R& reader) {
  if constexpr (requires { C::read(reader); }) {
    return C::read(reader);
  } else {
    const Json tree = reader.read_tree();
    try {
      return C::decode(Node(tree));
    } catch (const Error&) {
      throw NotDirect{};
    }
  }
}

// The same into `out`, which holds the value its type is default-constructed
// with: read in place where the codec can (`read_into`), so that a record's
// members and a list's elements are built where they stay rather than built
// aside, moved there and destroyed. What `out` holds when the read stops is
// of no use.
template <class C, class R, class T>
void read_via_into(R& reader, T& out) {
  if constexpr (requires { C::read_into(reader, out); }) {
    C::read_into(reader, out);
  } else {
    out = read_via<C>(reader);
  }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

namespace detail {

// Appends a member whose key the object does not hold yet, without looking
// for it first.
inline void append_member(Json& object, std::string_view key, Json value) {
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  members.emplace_back(std::string(key), std::move(value));
}

// Appends the members of the object `from`, in their order, to `object`
// (which holds none of their keys yet): a record written flat inside
// another.
inline void append_members(Json& object, Json from) {
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  auto& moved = static_cast<Json::object_t::Container&>(from.get_ref<Json::object_t&>());
  members.reserve(members.size() + moved.size());
  for (auto& member : moved) members.emplace_back(std::move(member));
}

// Appends the compact text of `value` through the codec `C`: its own text
// writer where it has one, otherwise the text of its tree.
template <class C, class V>
void append_via(std::string& out, const V& value) {
  if constexpr (requires { C::append(out, value); }) {
    C::append(out, value);
  } else {
    append_compact(out, C::encode(value));
  }
}

}  // namespace detail

template <class T>
void append_text(std::string& out, const T& value) {
  detail::append_via<Codec<T>>(out, value);
}

// ---- scalars --------------------------------------------------------------

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static bool decode(const Node& node) {
    if (!node.value().is_boolean()) node.invalid_type(expected());
    return node.value().get<bool>();
  }
  template <class R>
  static bool read(R& reader) {
    return reader.read_bool();
  }
  static Json encode(bool value) { return Json(value); }
  static void append(std::string& out, bool value) {
    out.append(value ? std::string_view("true") : std::string_view("false"));
  }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static std::string decode(const Node& node) {
    if (!node.value().is_string()) node.invalid_type(expected());
    return node.value().get<std::string>();
  }
  template <class R>
  static std::string read(R& reader) {
    std::string out;
    reader.read_string(out);
    return out;
  }
  template <class R>
  static void read_into(R& reader, std::string& out) {
    reader.read_string(out);
  }
  static Json encode(const std::string& value) { return Json(value); }
  static Json encode(std::string&& value) { return Json(std::move(value)); }
  static void append(std::string& out, const std::string& value) { append_quoted(out, value); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string expected() {
    return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  }
  static T decode(const Node& node) {
    const Json& value = node.value();
    if (value.is_number_unsigned()) {
      const std::uint64_t number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) node.invalid_value(expected());
      return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
      const std::int64_t number = value.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            number > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          node.invalid_value(expected());
        }
      } else {
        if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) {
          node.invalid_value(expected());
        }
      }
      return static_cast<T>(number);
    }
    node.invalid_type(expected());
  }
  template <class R>
  static T read(R& reader) {
    if constexpr (std::is_signed_v<T>) {
      const std::int64_t number = reader.read_signed();
      if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          number > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        throw NotDirect{};
      }
      return static_cast<T>(number);
    } else {
      const std::uint64_t number = reader.read_unsigned();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw NotDirect{};
      return static_cast<T>(number);
    }
  }
  static Json encode(T value) { return Json(value); }
  static void append(std::string& out, T value) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string expected() { return sizeof(T) == 4 ? "f32" : "f64"; }
  static T decode(const Node& node) {
    if (!node.value().is_number()) node.invalid_type(expected());
    return static_cast<T>(node.value().get<double>());
  }
  static Json encode(T value) { return Json(static_cast<double>(value)); }
  static void append(std::string& out, T value) {
    const double d = static_cast<double>(value);
    if (std::isfinite(d)) {
      append_float(out, d);
    } else {
      out += "null";
    }
  }
};

// Any JSON value, taken as it is.
template <>
struct Codec<Json> {
  static std::string expected() { return "any valid JSON value"; }
  static Json decode(const Node& node) { return node.value(); }
  static Json encode(const Json& value) { return value; }
  static Json encode(Json&& value) { return std::move(value); }
  static void append(std::string& out, const Json& value) { append_compact(out, value); }
};

// ---- containers -----------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static std::optional<T> decode(const Node& node) {
    if (node.value().is_null()) return std::nullopt;
    return Codec<T>::decode(node);
  }
  template <class R>
  static std::optional<T> read(R& reader) {
    if (reader.read_null()) return std::nullopt;
    return read_via<Codec<T>>(reader);
  }
  template <class R>
    requires std::is_default_constructible_v<T>
  static void read_into(R& reader, std::optional<T>& out) {
    if (reader.read_null()) {
      out.reset();
      return;
    }
    read_via_into<Codec<T>>(reader, out.emplace());
  }
  static Json encode(const std::optional<T>& value) { return value ? Codec<T>::encode(*value) : Json(nullptr); }
  static Json encode(std::optional<T>&& value) {
    return value ? Codec<T>::encode(std::move(*value)) : Json(nullptr);
  }
  static void append(std::string& out, const std::optional<T>& value) {
    if (value) {
      detail::append_via<Codec<T>>(out, *value);
    } else {
      out += "null";
    }
  }
};

// A sequence container: a JSON array, elements in order, each through
// `Element` (by default the codec of the element type).
template <class Sequence, class Element = Codec<typename Sequence::value_type>>
struct SequenceCodec {
  static std::string expected() { return "a sequence"; }
  static Sequence decode(const Node& node) {
    const Json& value = node.value();
    if (!value.is_array()) node.invalid_type(expected());
    Sequence out;
    if constexpr (requires { out.reserve(value.size()); }) out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) out.push_back(Element::decode(Node(value[i], node, i)));
    return out;
  }
  template <class R>
  static Sequence read(R& reader) {
    Sequence out;
    read_into(reader, out);
    return out;
  }
  // Elements whose codec reads in place are read into their place at the
  // end; the others are read and moved there.
  template <class R>
  static void read_into(R& reader, Sequence& out) {
    reader.begin_array();
    using Value = typename Sequence::value_type;
    while (reader.next_element()) {
      if constexpr (!std::is_same_v<Value, bool> && std::is_default_constructible_v<Value> &&
                    requires(Value& value) { Element::read_into(reader, value); }) {
        Element::read_into(reader, out.emplace_back());
      } else {
        out.push_back(read_via<Element>(reader));
      }
    }
  }
  static Json encode(const Sequence& values) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(values.size());
    for (const auto& value : values) elements.push_back(Element::encode(value));
    return out;
  }
  // A sequence given up: its elements move into the array (the rows of a
  // page). A vector of bools holds no elements to move.
  static Json encode(Sequence&& values) {
    if constexpr (std::is_same_v<typename Sequence::value_type, bool>) {
      return encode(std::as_const(values));
    } else {
      Json out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      elements.reserve(values.size());
      for (auto& value : values) elements.push_back(Element::encode(std::move(value)));
      return out;
    }
  }
  static void append(std::string& out, const Sequence& values) {
    out.push_back('[');
    bool first = true;
    for (const auto& value : values) {
      if (!first) out.push_back(',');
      first = false;
      detail::append_via<Element>(out, value);
    }
    out.push_back(']');
  }
};

template <class T>
struct Codec<std::vector<T>> : SequenceCodec<std::vector<T>> {};

template <class T>
struct Codec<std::deque<T>> : SequenceCodec<std::deque<T>> {};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static std::map<std::string, T> decode(const Node& node) {
    const Json& value = node.value();
    if (!value.is_object()) node.invalid_type(expected());
    std::map<std::string, T> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
      out.insert_or_assign(it.key(), Codec<T>::decode(Node(it.value(), node, std::string_view(it.key()))));
    }
    return out;
  }
  // A key given twice keeps its later value, as the parsed object does.
  template <class R>
  static std::map<std::string, T> read(R& reader) {
    std::map<std::string, T> out;
    reader.begin_object();
    read_members(reader, out);
    return out;
  }
  // A map of many thousand: with a reader that has a thread to give, the
  // members from the middle of the text on are read beside the ones before,
  // and join them in the text's order (a key in both parts keeps the later
  // value).
  template <class R>
  static std::map<std::string, T> read_split(R& reader) {
    std::map<std::string, T> out;
    reader.begin_object();
    // Held by the rest's reader too: it may still run when this one stops.
    auto rest = std::make_shared<std::map<std::string, T>>();
    const bool split = reader.split_object([rest](R& own) { read_members(own, *rest); });
    read_members(reader, out);
    if (split && reader.split_taken()) {
      while (!rest->empty()) {
        auto node = rest->extract(rest->begin());
        const auto held = out.insert(out.end(), std::move(node));
        if (node) held->second = std::move(node.mapped());
      }
    }
    return out;
  }
  // The members up to the object's end, each after those already in `out`.
  template <class R>
  static void read_members(R& reader, std::map<std::string, T>& out) {
    std::string_view key;
    while (reader.next_member(key)) {
      // Written sorted, a map's keys come in the order they go in; each
      // value is read into its place in the map.
      if constexpr (std::is_default_constructible_v<T>) {
        const std::size_t before = out.size();
        const auto held = out.try_emplace(out.end(), std::string(key));
        if (out.size() == before) held->second = T{};
        read_via_into<Codec<T>>(reader, held->second);
      } else {
        std::string name(key);
        out.insert_or_assign(out.end(), std::move(name), read_via<Codec<T>>(reader));
      }
    }
  }

  static Json encode(const std::map<std::string, T>& values) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(values.size());
    for (const auto& [key, value] : values) detail::append_member(out, key, Codec<T>::encode(value));
    return out;
  }
  static void append(std::string& out, const std::map<std::string, T>& values) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : values) {
      if (!first) out.push_back(',');
      first = false;
      append_quoted(out, key);
      out.push_back(':');
      detail::append_via<Codec<T>>(out, value);
    }
    out.push_back('}');
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static std::string expected() { return "a tuple of size 2"; }
  static std::pair<A, B> decode(const Node& node) {
    const Json& value = node.value();
    if (!value.is_array()) node.invalid_type(expected());
    if (value.size() < 2) node.invalid_length(value.size(), expected());
    if (value.size() > 2) node.too_many_elements(2);
    return {Codec<A>::decode(Node(value[0], node, std::size_t{0})), Codec<B>::decode(Node(value[1], node, std::size_t{1}))};
  }
  template <class R>
  static std::pair<A, B> read(R& reader) {
    reader.begin_array();
    if (!reader.next_element()) throw NotDirect{};
    A first = read_via<Codec<A>>(reader);
    if (!reader.next_element()) throw NotDirect{};
    B second = read_via<Codec<B>>(reader);
    if (reader.next_element()) throw NotDirect{};
    return {std::move(first), std::move(second)};
  }
  static Json encode(const std::pair<A, B>& value) {
    return Json::array({Codec<A>::encode(value.first), Codec<B>::encode(value.second)});
  }
  static void append(std::string& out, const std::pair<A, B>& value) {
    out.push_back('[');
    detail::append_via<Codec<A>>(out, value.first);
    out.push_back(',');
    detail::append_via<Codec<B>>(out, value.second);
    out.push_back(']');
  }
};

// ---- records ---------------------------------------------------------------

enum FieldFlags : unsigned {
  kRequired = 0,
  // Absent from the object (or past the end of the array form): the value the
  // record was default-constructed with stays.
  kDefaulted = 1u << 0,
  // Not written when the optional value is empty.
  kSkipIfNone = 1u << 1,
  // Not written when the sequence holds no element.
  kSkipIfEmpty = 1u << 2,
  // Read from text straight into the record, on a thread beside the rest of
  // the object when the reader has one: a list of many thousand records; a
  // map of as many is read in two parts, the later one beside.
  kReadBeside = 1u << 3,
};

// Names the codec that writes and reads one field instead of the codec of
// the member's type, for a member whose JSON form is its own (a flag written
// as one of two names, say):
//
//   Field{"stream", &Line::is_stderr, kRequired, With<StreamName>{}}
template <class Via>
struct With {};

template <class C, class M, class Via = Codec<M>>
struct Field {
  constexpr Field(std::string_view key, M C::*member, unsigned flags = kRequired)
      : key(key), member(member), flags(flags) {}
  constexpr Field(std::string_view key, M C::*member, unsigned flags, With<Via>)
      : key(key), member(member), flags(flags) {}
  std::string_view key;
  M C::*member;
  unsigned flags;
  using Class = C;
  using Member = M;
  // The codec of the member's value.
  using Coder = Via;
};

namespace detail {

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_field(const Tuple& tuple, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(tuple), std::integral_constant<std::size_t, I>{}), ...);
}

template <class Tuple, class F>
constexpr void for_each_field(const Tuple& tuple, F&& f) {
  for_each_field(tuple, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Whether an object may leave the field out: defaulted or optional.
template <class F>
constexpr bool may_be_absent(const F& field) {
  return (field.flags & kDefaulted) != 0 || is_optional_v<typename F::Member>;
}

// "struct X with 3 elements", "struct variant E::V with 1 element".
std::string with_elements(std::string_view described, std::size_t count);

// The members of the object at `node` that name a field are decoded into
// `out`; others are skipped, or refused when `deny_unknown`. A field absent
// from the object keeps its value when it is defaulted or optional and is
// otherwise missing, the first in declaration order reported.
template <class T, class Fields>
void decode_members(const Node& node, const Fields& fields, T& out, bool deny_unknown) {
  constexpr std::size_t count = std::tuple_size_v<Fields>;
  const Json& value = node.value();
  std::array<bool, count> seen{};
  const bool check_duplicates = node.source() && node.source()->duplicates && !node.source()->duplicates->empty();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    bool known = false;
    for_each_field(fields, [&](const auto& field, auto index) {
      if (known || field.key != key) return;
      known = true;
      if (check_duplicates && node.has_duplicate(key)) node.duplicate_field(key);
      using Coder = typename std::remove_cvref_t<decltype(field)>::Coder;
      out.*(field.member) = Coder::decode(Node(it.value(), node, std::string_view(key)));
      seen[index] = true;
    });
    if (!known && deny_unknown) {
      std::array<std::string_view, count> keys{};
      for_each_field(fields, [&](const auto& field, auto index) { keys[index] = field.key; });
      node.unknown_field(key, keys);
    }
  }
  for_each_field(fields, [&](const auto& field, auto index) {
    if (!seen[index] && !may_be_absent(field)) node.missing_field(field.key);
  });
}

// The elements of the array at `node` from `offset` on are the fields in
// declaration order. Past the end, a defaulted field keeps its value and any
// other is missing: "invalid length <its index>, expected <described> with
// <count> elements". Elements beyond the fields are refused.
template <class T, class Fields>
void decode_elements(const Node& node, const Fields& fields, T& out, std::size_t offset, std::string_view described) {
  constexpr std::size_t count = std::tuple_size_v<Fields>;
  const Json& value = node.value();
  for_each_field(fields, [&](const auto& field, auto index) {
    using Coder = typename std::remove_cvref_t<decltype(field)>::Coder;
    const std::size_t at = offset + index;
    if (at < value.size()) {
      out.*(field.member) = Coder::decode(Node(value[at], node, at));
    } else if (!(field.flags & kDefaulted)) {
      node.invalid_length(index, with_elements(described, count));
    }
  });
  if (value.size() > offset + count) node.too_many_elements(count, offset);
}

// The keys of the fields, in declaration order.
template <class Fields, std::size_t... I>
constexpr auto field_keys(const Fields& fields, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields).key...};
}

// The members of the object a direct reader stands at, each key once, into
// the fields of `out`; anything else stops the direct way. A key is looked
// for first where the one before it was found plus one: written texts hold
// the keys in declaration order. With `tag`, the object was begun and its
// member `tag` read already (a tagged variant's): that key may not come
// again.
template <class R, class T, class Fields>
void read_members(R& reader, const Fields& fields, T& out, bool deny_unknown, std::string_view tag = {}) {
  constexpr std::size_t count = std::tuple_size_v<Fields>;
  const auto keys = field_keys(fields, std::make_index_sequence<count>{});
  std::array<bool, count> seen{};
  std::size_t expect = 0;
  // Fields read beside are waited for before `out` is given back or gone.
  bool beside = false;
  struct Join {
    R& reader;
    bool& pending;
    ~Join() {
      if (!pending) return;
      try {
        reader.finish_beside();
      } catch (const NotDirect&) {
      }
    }
  } join{reader, beside};
  if (tag.empty()) reader.begin_object();
  std::string_view key;
  while (reader.next_member(key)) {
    if (!tag.empty() && key == tag) throw NotDirect{};
    std::size_t found = count;
    if (expect < count && keys[expect] == key) {
      found = expect;
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        if (keys[i] == key) {
          found = i;
          break;
        }
      }
    }
    if (found == count) {
      if (deny_unknown) throw NotDirect{};
      reader.skip_value();
      continue;
    }
    if (seen[found]) throw NotDirect{};
    seen[found] = true;
    expect = found + 1;
    for_each_field(fields, [&](const auto& field, auto index) {
      if (index != found) return;
      using Coder = typename std::remove_cvref_t<decltype(field)>::Coder;
      if constexpr (requires { Coder::read_split(reader); }) {
        if ((field.flags & kReadBeside) != 0) {
          out.*(field.member) = Coder::read_split(reader);
          return;
        }
      }
      if constexpr (requires { reader.read_beside({}); }) {
        if ((field.flags & kReadBeside) != 0 &&
            reader.read_beside([&out, &field](R& own) { out.*(field.member) = read_via<Coder>(own); })) {
          beside = true;
          return;
        }
      }
      // The record was default-constructed and each key comes once.
      read_via_into<Coder>(reader, out.*(field.member));
    });
  }
  if (beside) {
    beside = false;
    reader.finish_beside();
  }
  for_each_field(fields, [&](const auto& field, auto index) {
    if (!seen[index] && !may_be_absent(field)) throw NotDirect{};
  });
}

// Whether a field is not written: an empty optional or sequence whose field
// says so.
template <class F, class M>
bool left_out([[maybe_unused]] const F& field, [[maybe_unused]] const M& member) {
  if constexpr (is_optional_v<M>) {
    return (field.flags & kSkipIfNone) && !member;
  } else if constexpr (requires { member.empty(); }) {
    return (field.flags & kSkipIfEmpty) && member.empty();
  } else {
    return false;
  }
}

// Appends the fields in declaration order to the object `out`; the members
// of a record given up (an rvalue) are moved.
template <class R, class Fields>
void encode_fields(Json& out, const Fields& fields, R&& record) {
  out.get_ref<Json::object_t&>().reserve(out.size() + std::tuple_size_v<Fields>);
  for_each_field(fields, [&](const auto& field, auto) {
    using M = typename std::remove_cvref_t<decltype(field)>::Member;
    using Coder = typename std::remove_cvref_t<decltype(field)>::Coder;
    const M& member = record.*(field.member);
    if (left_out(field, member)) return;
    if constexpr (std::is_lvalue_reference_v<R>) {
      append_member(out, field.key, Coder::encode(member));
    } else {
      append_member(out, field.key, Coder::encode(std::move(record.*(field.member))));
    }
  });
}

// The text of encode_fields: each member written as `"key":value`, after a
// comma unless it is the object's first (`first`: no member was written
// before these).
template <class R, class Fields>
void append_fields(std::string& out, const Fields& fields, const R& record, bool first) {
  for_each_field(fields, [&](const auto& field, auto) {
    using M = typename std::remove_cvref_t<decltype(field)>::Member;
    using Coder = typename std::remove_cvref_t<decltype(field)>::Coder;
    const M& member = record.*(field.member);
    if (left_out(field, member)) return;
    if (!first) out.push_back(',');
    first = false;
    append_quoted(out, field.key);
    out.push_back(':');
    append_via<Coder>(out, member);
  });
}

// What goes before each field's value in a record's text, `,"key":`, laid
// out once for a table: records are written thousands at a time (a list
// of changed files, a page of rows), and their keys are constants.
template <class Fields>
std::array<std::string, std::tuple_size_v<Fields>> field_prefixes(const Fields& fields) {
  std::array<std::string, std::tuple_size_v<Fields>> prefixes;
  for_each_field(fields, [&](const auto& field, auto index) {
    std::string& prefix = prefixes[index];
    prefix.push_back(',');
    append_quoted(prefix, field.key);
    prefix.push_back(':');
  });
  return prefixes;
}

// append_fields of a whole object, with the prefixes of its table.
template <class R, class Fields, class Prefixes>
void append_object_fields(std::string& out, const Fields& fields, const R& record, const Prefixes& prefixes) {
  bool first = true;
  for_each_field(fields, [&](const auto& field, auto index) {
    using M = typename std::remove_cvref_t<decltype(field)>::Member;
    using Coder = typename std::remove_cvref_t<decltype(field)>::Coder;
    const M& member = record.*(field.member);
    if (left_out(field, member)) return;
    const std::string_view prefix = prefixes[index];
    out.append(first ? prefix.substr(1) : prefix);
    first = false;
    append_via<Coder>(out, member);
  });
}

}  // namespace detail

// `Table` names the record and lists its fields: by default the codec itself,
// or a table kept in one source file (see Declared).
template <class T, class Table = Codec<T>>
struct Record {
  static std::string expected() { return "struct " + std::string(Table::name); }

  static constexpr bool deny_unknown_fields() {
    if constexpr (requires { Table::kDenyUnknownFields; }) {
      return Table::kDenyUnknownFields;
    } else {
      return false;
    }
  }

  template <class F>
  static constexpr bool may_be_absent(const F& field) {
    return detail::may_be_absent(field);
  }

  static T decode(const Node& node) {
    T out{};
    if (node.value().is_object()) {
      detail::decode_members(node, Table::fields, out, deny_unknown_fields());
    } else if (node.value().is_array()) {
      detail::decode_elements(node, Table::fields, out, 0, expected());
    } else {
      node.invalid_type(expected());
    }
    return out;
  }

  // The object form with each key once; anything else is read the tree way.
  template <class R>
  static T read(R& reader) {
    T out{};
    read_into(reader, out);
    return out;
  }
  // Into a record as default-constructed.
  template <class R>
  static void read_into(R& reader, T& out) {
    detail::read_members(reader, Table::fields, out, deny_unknown_fields());
  }

  static Json encode(const T& record) {
    Json out = Json::object();
    detail::encode_fields(out, Table::fields, record);
    return out;
  }
  static Json encode(T&& record) {
    Json out = Json::object();
    detail::encode_fields(out, Table::fields, std::move(record));
    return out;
  }
  static void append(std::string& out, const T& record) {
    static const auto prefixes = detail::field_prefixes(Table::fields);
    out.push_back('{');
    detail::append_object_fields(out, Table::fields, record, prefixes);
    out.push_back('}');
  }
};

// ---- enumerations of names -------------------------------------------------

// `Table` names the enumeration and lists its variants: by default the codec
// itself, or a table kept in one source file (see Declared).
template <class E, class Table = Codec<E>>
struct Enum {
  static std::string expected() { return "enum " + std::string(Table::name); }

  static std::string_view name_of(E value) {
    for (const auto& [variant, name] : Table::variants) {
      if (variant == value) return name;
    }
    return {};
  }

  static std::optional<E> from_name(std::string_view text) {
    for (const auto& [variant, name] : Table::variants) {
      if (name == text) return variant;
    }
    return std::nullopt;
  }

  static E decode(const Node& node) {
    const Json& value = node.value();
    if (value.is_string()) return variant(node, value.get_ref<const std::string&>());
    if (value.is_object()) {
      // The one-member map form {"name": null} names the same variant.
      if (value.size() != 1) node.fail("invalid value: map, expected map with a single key", Anchor::End);
      const auto it = value.begin();
      const E result = variant(node, it.key());
      if (!it.value().is_null()) Node(it.value(), node, std::string_view(it.key())).invalid_type("unit variant");
      return result;
    }
    if (node.from_text()) node.fail("expected value", Anchor::StartPeek);
    node.invalid_type("string or map");
  }

  // The name form; the one-member map form is read the tree way.
  template <class R>
  static E read(R& reader) {
    if (reader.peek() != '"') throw NotDirect{};
    std::string text;
    reader.read_string(text);
    if (const auto found = from_name(text)) return *found;
    throw NotDirect{};
  }

  static Json encode(E value) { return Json(std::string(name_of(value))); }
  static void append(std::string& out, E value) { append_quoted(out, name_of(value)); }

 private:
  static E variant(const Node& node, std::string_view text) {
    if (const auto found = from_name(text)) return *found;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Table::variants)>>;
    std::array<std::string_view, count> names{};
    for (std::size_t i = 0; i < count; ++i) names[i] = Table::variants[i].second;
    node.unknown_variant(text, names);
  }
};

}  // namespace qv::json
