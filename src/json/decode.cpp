#include "json/decode.h"

#include <fmt/format.h>

#include "json/write.h"
#include "text/debug_quote.h"

namespace qv::json {

std::string unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::string:
      return "string " + text::debug_quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Path Node::path() const {
  Path path;
  for (const Node* node = this; node && node->parent_; node = node->parent_) {
    if (node->keyed_) {
      path.emplace_back(std::string(node->key_));
    } else {
      path.emplace_back(node->index_);
    }
  }
  return Path(path.rbegin(), path.rend());
}

void Node::fail_at(const std::string& reason, std::size_t index) const {
  throw Error(reason, position_at(source_->text, index));
}

void Node::fail(const std::string& reason, Anchor anchor) const {
  if (!from_text()) throw Error(reason);
  const Span span = locate(source_->text, path());
  switch (anchor) {
    case Anchor::Start:
      fail_at(reason, span.start);
    case Anchor::StartPeek:
      fail_at(reason, std::min(source_->text.size(), span.start + 1));
    case Anchor::End:
      fail_at(reason, span.end);
  }
  fail_at(reason, span.end);
}

std::size_t Node::member_key_end(std::string_view key) const {
  Path member = path();
  member.emplace_back(std::string(key));
  return locate(source_->text, member).key_end;
}

void Node::invalid_type(std::string_view expected) const {
  // A container is refused as soon as its first byte is seen; a scalar once
  // it has been read whole.
  const bool container = value_->is_array() || value_->is_object();
  fail(fmt::format("invalid type: {}, expected {}", unexpected(*value_), expected),
       container ? Anchor::Start : Anchor::End);
}

void Node::invalid_value(std::string_view expected) const {
  fail(fmt::format("invalid value: {}, expected {}", unexpected(*value_), expected), Anchor::End);
}

void Node::invalid_length(std::size_t length, std::string_view expected) const {
  fail(fmt::format("invalid length {}, expected {}", length, expected), Anchor::End);
}

void Node::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) const {
  if (expected.empty()) fail(fmt::format("unknown variant `{}`, there are no variants", variant), Anchor::End);
  fail(fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)), Anchor::End);
}

void Node::missing_field(std::string_view field) const {
  fail(fmt::format("missing field `{}`", field), Anchor::End);
}

bool Node::has_duplicate(std::string_view key) const {
  if (!source_ || !source_->duplicates || source_->duplicates->empty()) return false;
  const Path here = path();
  for (const DuplicateKey& duplicate : *source_->duplicates) {
    if (duplicate.key == key && duplicate.object == here) return true;
  }
  return false;
}

void Node::duplicate_field(std::string_view field) const {
  const std::string reason = fmt::format("duplicate field `{}`", field);
  if (!from_text()) throw Error(reason);
  const Path here = path();
  for (const DuplicateKey& duplicate : *source_->duplicates) {
    if (duplicate.key == field && duplicate.object == here) fail_at(reason, duplicate.offset);
  }
  fail(reason, Anchor::End);
}

void Node::unknown_field(std::string_view field, std::span<const std::string_view> expected) const {
  const std::string reason = expected.empty()
                                 ? fmt::format("unknown field `{}`, there are no fields", field)
                                 : fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
  if (!from_text()) throw Error(reason);
  fail_at(reason, member_key_end(field));
}

void Node::too_many_elements(std::size_t expected_count, std::size_t offset) const {
  const std::size_t length = value_->size() - offset;
  if (buffered_) {
    throw Error(fmt::format("invalid length {}, expected {} in sequence", length,
                            expected_count == 1 ? std::string("1 element")
                                                : fmt::format("{} elements", expected_count)));
  }
  // The same words whether the array was read from text or given parsed;
  // text adds where the reader stood on seeing the first element too many.
  const std::string reason = fmt::format("invalid length {}, expected fewer elements in array", length);
  if (!from_text()) throw Error(reason);
  Path next = path();
  next.emplace_back(offset + expected_count);
  fail_at(reason, std::min(source_->text.size(), locate(source_->text, next).start + 1));
}

namespace detail {

std::string with_elements(std::string_view described, std::size_t count) {
  return fmt::format("{} with {} {}", described, count, count == 1 ? "element" : "elements");
}

}  // namespace detail

}  // namespace qv::json
