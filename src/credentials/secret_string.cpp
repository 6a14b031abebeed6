#include "credentials/secret_string.h"

#include <string.h>

namespace qv {

void wipe_string(std::string& text) noexcept {
  // data() points at capacity() + 1 bytes, the small-string buffer included.
  explicit_bzero(text.data(), text.capacity() + 1);
  text.clear();
}

SecretString::SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

void SecretString::wipe() noexcept { wipe_string(value_); }

}  // namespace qv
