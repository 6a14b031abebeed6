// Little-endian reading of BIFF records (XLS workbook streams and the
// formula token streams inside them), across the CONTINUE records that
// carry a record's overflow.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/model/workbook_source.h"
#include "text/utf8.h"

namespace qv::spreadsheet {

// The text of a cell error as BIFF stores it ("#DIV/0!" for 0x07); empty
// for a code no version of the format defines.
inline std::string_view biff_error_text(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    case 0x2B:
      return "#DATA!";
    default:
      return {};
  }
}

// An RK number (BIFF8 RK and MULRK, BIFF12 BrtCellRk): a 30-bit integer
// or the high 30 bits of a double, either of them possibly in hundredths.
struct RkNumber {
  bool whole = false;        // a plain integer, not in hundredths
  std::int32_t integer = 0;  // when `whole`
  double number = 0;         // always
};

inline RkNumber decode_rk(std::uint32_t rk) {
  const bool hundredths = rk & 0x01;
  const bool integer = rk & 0x02;
  RkNumber out;
  if (integer) {
    out.integer = static_cast<std::int32_t>(rk) >> 2;
    out.number = out.integer;
    out.whole = !hundredths;
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&out.number, &bits, 8);
  }
  if (hundredths) out.number /= 100;
  return out;
}

// One record with the CONTINUE records after it: the pieces are read as
// one, except that a string cut at a piece boundary starts the next piece
// with a fresh flags byte.
class BiffReader {
 public:
  void add(std::string_view piece) { pieces_.push_back(piece); }

  // Whether every byte has been read.
  bool at_end() {
    settle();
    return piece_ >= pieces_.size();
  }
  std::size_t left() const {
    std::size_t n = 0;
    for (std::size_t i = piece_; i < pieces_.size(); ++i) n += pieces_[i].size() - (i == piece_ ? at_ : 0);
    return n;
  }
  std::uint8_t u8() {
    settle();
    if (piece_ >= pieces_.size()) throw WorkbookReadError("registro truncado");
    return static_cast<std::uint8_t>(pieces_[piece_][at_++]);
  }
  std::uint16_t u16() {
    const std::uint16_t low = u8();
    return static_cast<std::uint16_t>(low | u8() << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | static_cast<std::uint32_t>(u16()) << 16;
  }
  double f64() {
    const std::uint64_t low = u32();
    const std::uint64_t bits = low | static_cast<std::uint64_t>(u32()) << 32;
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
  }
  void skip(std::size_t n) {
    while (n > 0) {
      settle();
      if (piece_ >= pieces_.size()) throw WorkbookReadError("registro truncado");
      const std::size_t step = std::min(n, pieces_[piece_].size() - at_);
      at_ += step;
      n -= step;
    }
  }
  // `count` characters of a string whose flags byte said `wide`.
  std::string chars(std::size_t count, bool wide) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      // The characters that lie whole in the current piece and are no
      // surrogate go in one run; the others, and a piece's end, one by one
      // below.
      if (piece_ < pieces_.size()) {
        const std::string_view piece = pieces_[piece_];
        if (!wide) {
          const std::size_t run = std::min(count - i, piece.size() - std::min(at_, piece.size()));
          append_latin1(out, piece.substr(at_, run));
          at_ += run;
          i += run;
        } else {
          while (i < count && at_ + 2 <= piece.size()) {
            const std::uint32_t unit = static_cast<std::uint8_t>(piece[at_]) |
                                       static_cast<std::uint32_t>(static_cast<std::uint8_t>(piece[at_ + 1])) << 8;
            if (unit >= 0xD800 && unit <= 0xDFFF) break;
            text::append_utf8(out, static_cast<char32_t>(unit));
            at_ += 2;
            ++i;
          }
        }
        if (i == count) break;
      }
      if (piece_ < pieces_.size() && at_ >= pieces_[piece_].size() && piece_ + 1 < pieces_.size()) {
        ++piece_;
        at_ = 0;
        wide = u8() & 0x01;
      }
      std::uint32_t unit = wide ? u16() : u8();
      if (unit >= 0xD800 && unit <= 0xDBFF && wide && piece_ < pieces_.size() && pieces_[piece_].size() - at_ >= 2) {
        const std::size_t saved = at_;
        const std::uint16_t low = u16();
        if (low >= 0xDC00 && low <= 0xDFFF) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        } else {
          at_ = saved;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
      text::append_utf8(out, static_cast<char32_t>(unit));
    }
    return out;
  }
  // Characters U+0000 to U+00FF, one byte each, as UTF-8.
  static void append_latin1(std::string& out, std::string_view bytes) {
    // Mostly ASCII, which stays as it is.
    const auto high = std::find_if(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; });
    out.append(bytes.begin(), high);
    bytes.remove_prefix(static_cast<std::size_t>(high - bytes.begin()));
    for (const char byte : bytes) {
      const auto c = static_cast<unsigned char>(byte);
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
  }

  // XLUnicodeString: 16-bit count, flags, characters.
  std::string unicode_string() {
    const std::uint16_t count = u16();
    return chars(count, u8() & 0x01);
  }
  // ShortXLUnicodeString: 8-bit count, flags, characters.
  std::string short_string() {
    const std::uint8_t count = u8();
    return chars(count, u8() & 0x01);
  }
  // The rest of the record as one run of bytes.
  std::string rest() {
    std::string out;
    for (std::size_t i = piece_; i < pieces_.size(); ++i) out.append(pieces_[i].substr(i == piece_ ? at_ : 0));
    piece_ = pieces_.size();
    at_ = 0;
    return out;
  }

 private:
  void settle() {
    while (piece_ < pieces_.size() && at_ >= pieces_[piece_].size()) {
      ++piece_;
      at_ = 0;
    }
  }
  std::vector<std::string_view> pieces_;
  std::size_t piece_ = 0;
  std::size_t at_ = 0;
};

}  // namespace qv::spreadsheet
