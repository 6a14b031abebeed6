// Internally tagged variants: one JSON object holds a tag member naming the
// variant and, beside it, the variant's own fields.
//
//   template <> struct qv::json::Codec<Auth> : qv::json::Tagged<Auth> {
//     static constexpr std::string_view name = "Auth";
//     static constexpr std::string_view tag = "type";
//     static constexpr auto variants = std::tuple{
//         qv::json::Variant<Auth::None>{"none", "None"},
//         qv::json::Variant{"bearer", "Bearer", std::tuple{Field{"token", &Auth::Bearer::token}}}};
//   };
//
// `Auth` is an aggregate whose first member `value` is a std::variant of the
// alternatives. For a type shaped otherwise the codec (or table) gives
// `make(Alternative)` and `visit(const T&, f)` (calling f with an alternative).
//
// Reading, as the serde reader reads such an enum: the tag may stand anywhere
// in the object but must occur once, as a string naming a variant exactly
// ("missing field `type`", "duplicate field `type`", "invalid type: ...,
// expected variant identifier", "unknown variant `x`, expected one of ...").
// The other members are the variant's fields, read by the rules of a record
// (unknown members skipped, repeated ones refused); a variant without fields
// skips them all. The positional form is an array whose first element is the
// tag and whose further elements are the variant's fields in order ("invalid
// length 0, expected struct variant Auth::Bearer with 1 element"; surplus
// elements: "invalid length 2, expected 1 element in sequence"). A codec that
// sets `kSequenceForm = false` refuses arrays. Anything else is "invalid type:
// ..., expected internally tagged enum Auth". Read from text, a failure inside
// the variant's fields is placed after the tagged value, since the reader
// only decodes them once it has read the value whole.
//
// Writing puts the tag first, then the variant's fields in declaration order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/decode.h"

namespace qv::json {

template <class A, class Fields = std::tuple<>>
struct Variant {
  using Type = A;
  constexpr Variant(std::string_view tag, std::string_view name, Fields fields = {})
      : tag(tag), name(name), fields(fields) {}
  std::string_view tag;   // the tag's value naming this variant
  std::string_view name;  // the variant's own name, in length messages
  Fields fields;
};

template <class F0, class... F>
Variant(std::string_view, std::string_view, std::tuple<F0, F...>) -> Variant<typename F0::Class, std::tuple<F0, F...>>;

// `Table` names the enum and lists its variants: by default the codec itself,
// or a table kept in one source file (see Declared).
template <class T, class Table = Codec<T>>
struct Tagged {
  static std::string expected() { return "internally tagged enum " + std::string(Table::name); }

  static constexpr bool sequence_form() {
    if constexpr (requires { Table::kSequenceForm; }) {
      return Table::kSequenceForm;
    } else {
      return true;
    }
  }

  static T decode(const Node& node) {
    const Json& value = node.value();
    const std::string_view tag = Table::tag;
    if (value.is_object()) {
      const auto found = value.find(tag);
      if (found == value.end()) node.missing_field(tag);
      if (node.has_duplicate(tag)) node.duplicate_field(tag);
      return decode_variant(node, variant_index(Node(*found, node, tag)), 0);
    }
    if (value.is_array() && sequence_form()) {
      if (value.empty()) node.missing_field(tag);
      return decode_variant(node, variant_index(Node(value[0], node, std::size_t{0})), 1);
    }
    node.invalid_type(expected());
  }

  // The object form with the tag first, as written, and each key once;
  // anything else is read the tree way.
  template <class R>
  static T read(R& reader) {
    reader.begin_object();
    std::string_view key;
    if (!reader.next_member(key) || key != Table::tag) throw NotDirect{};
    std::string name;
    reader.read_string(name);
    std::optional<T> out;
    detail::for_each_field(Table::variants, [&](const auto& variant, auto) {
      if (out || variant.tag != name) return;
      using A = typename std::remove_cvref_t<decltype(variant)>::Type;
      A alternative{};
      detail::read_members(reader, variant.fields, alternative, false, Table::tag);
      out.emplace(construct(std::move(alternative)));
    });
    if (!out) throw NotDirect{};
    return std::move(*out);
  }

  static Json encode(const T& value) {
    Json out = Json::object();
    const auto write = [&out](const auto& alternative) {
      using A = std::remove_cvref_t<decltype(alternative)>;
      detail::for_each_field(Table::variants, [&](const auto& variant, auto) {
        if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(variant)>::Type, A>) {
          detail::append_member(out, Table::tag, Json(variant.tag));
          detail::encode_fields(out, variant.fields, alternative);
        }
      });
    };
    if constexpr (requires { Table::visit(value, write); }) {
      Table::visit(value, write);
    } else {
      std::visit(write, value.value);
    }
    return out;
  }

  static void append(std::string& out, const T& value) {
    const auto write = [&out](const auto& alternative) {
      using A = std::remove_cvref_t<decltype(alternative)>;
      detail::for_each_field(Table::variants, [&](const auto& variant, auto) {
        if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(variant)>::Type, A>) {
          out.push_back('{');
          append_quoted(out, Table::tag);
          out.push_back(':');
          append_quoted(out, variant.tag);
          detail::append_fields(out, variant.fields, alternative, false);
          out.push_back('}');
        }
      });
    };
    if constexpr (requires { Table::visit(value, write); }) {
      Table::visit(value, write);
    } else {
      std::visit(write, value.value);
    }
  }

 private:
  static constexpr std::size_t variant_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Table::variants)>>;
  }

  static std::size_t variant_index(const Node& tag) {
    const Json& value = tag.value();
    if (!value.is_string()) tag.invalid_type("variant identifier");
    const std::string& name = value.get_ref<const std::string&>();
    std::array<std::string_view, variant_count()> names{};
    std::size_t found = variant_count();
    detail::for_each_field(Table::variants, [&](const auto& variant, auto index) {
      names[index] = variant.tag;
      if (found == variant_count() && variant.tag == name) found = index;
    });
    if (found == variant_count()) tag.unknown_variant(name, names);
    return found;
  }

  // `offset` 0: the fields are the object's members; 1: the array's elements
  // after the tag.
  static T decode_variant(const Node& node, std::size_t index, std::size_t offset) {
    std::optional<T> out;
    const Node body = node.buffered();
    try {
      detail::for_each_field(Table::variants, [&](const auto& variant, auto at) {
        if (at != index) return;
        using A = typename std::remove_cvref_t<decltype(variant)>::Type;
        A alternative{};
        if (offset == 0) {
          detail::decode_members(body, variant.fields, alternative, false);
        } else {
          const std::string described =
              "struct variant " + std::string(Table::name) + "::" + std::string(variant.name);
          detail::decode_elements(body, variant.fields, alternative, offset, described);
        }
        out.emplace(construct(std::move(alternative)));
      });
    } catch (const Error& failure) {
      if (!node.from_text()) throw;
      node.fail(failure.reason(), Anchor::End);
    }
    return std::move(*out);
  }

  template <class A>
  static T construct(A&& alternative) {
    if constexpr (requires { Table::make(std::move(alternative)); }) {
      return Table::make(std::move(alternative));
    } else {
      return T{std::move(alternative)};
    }
  }
};

}  // namespace qv::json
