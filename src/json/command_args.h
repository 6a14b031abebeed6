// Argument lookup for command handlers: each parameter is read from the call's
// JSON object by its camelCase key and decoded to its type. A failure rejects
// the call with the shell's own text, a plain string:
//   invalid args `key` for command `name`: command name missing required key key
//   invalid args `key` for command `name`: invalid type: null, expected a string
// An optional parameter is absent when its key is missing or null, also when
// the payload is not an object.
#pragma once

#include <exception>
#include <utility>
#include <string>
#include <string_view>

#include "json/decode.h"

namespace qv::json {

// A rejection formed by the shell itself rather than by a command body: the
// UI receives it as a JSON string.
class ShellRejection : public std::exception {
 public:
  explicit ShellRejection(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Json& payload) : command_(command), payload_(&payload) {}
  // Over a payload that belongs to the call alone, whose body may take its
  // long texts over (take_text).
  CommandArgs(std::string_view command, Json& payload)
      : command_(command), payload_(&payload), owned_payload_(&payload) {}

  std::string_view command() const { return command_; }
  const Json& payload() const { return *payload_; }

  template <class T>
  T get(std::string_view key) const {
    const Json* value = find(key);
    if constexpr (is_optional_v<T>) {
      if (!value || value->is_null()) return std::nullopt;
    } else {
      if (!value) reject_missing(key);
    }
    try {
      return Codec<T>::decode(Node(*value));
    } catch (const Error& error) {
      reject_invalid(key, error.reason());
    }
  }

  // A string argument read in place, for texts of many megabytes that a copy
  // would double. The view lives as long as the call's payload, that is, for
  // the whole body. Missing or not a string: the same rejection as
  // get<std::string>.
  std::string_view text(std::string_view key) const {
    const Json* value = find(key);
    if (value && value->is_string()) return value->get_ref<const std::string&>();
    (void)get<std::string>(key);
    reject_missing(key);
  }

  // A string argument handed over to the body, for a text of many megabytes
  // that the body changes in place (decodes over itself): the call's own
  // string is moved out and the argument is left an empty string, so read
  // it once. Over a payload the call does not own, a copy. Missing or not a
  // string: the same rejection as get<std::string>.
  std::string take_text(std::string_view key) const {
    if (owned_payload_ == nullptr) return get<std::string>(key);
    (void)text(key);  // the rejection of a missing or mistyped argument
    std::string& held = owned_payload_->find(key)->get_ref<std::string&>();
    std::string taken = std::move(held);
    held.clear();
    return taken;
  }

  [[noreturn]] void reject_missing(std::string_view key) const;
  [[noreturn]] void reject_invalid(std::string_view key, std::string_view reason) const;

 private:
  const Json* find(std::string_view key) const;

  std::string_view command_;
  const Json* payload_;
  Json* owned_payload_ = nullptr;
};

}  // namespace qv::json
