// Text that holds a secret (a password, a passphrase, a secret key). Its
// buffer is overwritten with zeros before the memory is released or reused,
// also the buffer a move leaves behind. It has no stream or JSON output on
// purpose: a secret is read, handed to the credential store or to a peer, and
// never written anywhere else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : value_(text) {}
  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  std::string_view view() const { return value_; }
  const char* data() const { return value_.data(); }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }

  // Zeroes the whole buffer and leaves the text empty.
  void wipe() noexcept;

  friend bool operator==(const SecretString& a, const SecretString& b) { return a.value_ == b.value_; }
  friend bool operator==(const SecretString& a, std::string_view b) { return a.value_ == b; }

 private:
  std::string value_;
};

// Zeroes every byte of the buffer of `text` (its capacity, not just its size)
// and empties it; for the temporary copies a secret passes through.
void wipe_string(std::string& text) noexcept;

}  // namespace qv
