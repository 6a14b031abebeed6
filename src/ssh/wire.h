// The SSH wire encodings (RFC 4251 section 5) that the agent protocol, the
// SFTP protocol and key files share: big-endian integers and length-prefixed
// strings.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::wire {

class Truncated : public std::runtime_error {
 public:
  Truncated() : std::runtime_error("mensagem SSH truncada") {}
};

// Reads from a byte view; every read past the end throws Truncated.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::uint32_t u32() {
    const std::string_view b = take(4);
    return static_cast<std::uint32_t>(byte(b, 0)) << 24 | static_cast<std::uint32_t>(byte(b, 1)) << 16 |
           static_cast<std::uint32_t>(byte(b, 2)) << 8 | static_cast<std::uint32_t>(byte(b, 3));
  }
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return high << 32 | u32();
  }
  std::string_view string() { return take(u32()); }
  std::string_view take(std::size_t count) {
    if (count > bytes_.size()) throw Truncated();
    const std::string_view out = bytes_.substr(0, count);
    bytes_.remove_prefix(count);
    return out;
  }

  bool empty() const { return bytes_.empty(); }
  std::size_t remaining() const { return bytes_.size(); }
  std::string_view rest() const { return bytes_; }

 private:
  static unsigned char byte(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
  std::string_view bytes_;
};

inline void put_u8(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }
inline void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}
inline void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}
inline void put_string(std::string& out, std::string_view value) {
  put_u32(out, static_cast<std::uint32_t>(value.size()));
  out.append(value);
}

}  // namespace qv::wire
