#include "zip/entry_rewrite.h"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace qv::zip {
namespace {

// Back references of a deflate block reach at most this far into the
// content before it.
constexpr std::uint64_t kWindow = 32'768;
constexpr std::size_t kPiece = 65'536;

std::uint32_t crc_of(std::uint32_t crc, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto count = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), count));
    bytes.remove_prefix(count);
  }
  return crc;
}

// Bits appended to deflate data the way deflate packs them: from the lowest
// bit of each byte up.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void put(unsigned value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) bit((value >> i) & 1);
  }
  // A Huffman code, which deflate writes from its first (highest) bit.
  void code(unsigned value, unsigned length) {
    for (unsigned i = length; i-- > 0;) bit((value >> i) & 1);
  }
  unsigned phase() const { return used_; }

 private:
  void bit(unsigned b) {
    if (used_ == 0) out_.push_back('\0');
    out_.back() = static_cast<char>(static_cast<unsigned char>(out_.back()) | (b << used_));
    used_ = (used_ + 1) % 8;
  }
  std::string& out_;
  unsigned used_ = 0;
};

// Blocks that decode to nothing, so that the new blocks can end at any bit
// position within a byte. An empty block of the fixed codes takes 10 bits.
void empty_fixed_block(BitWriter& bits) {
  bits.put(0, 1);   // not the last block
  bits.put(1, 2);   // fixed codes
  bits.code(0, 7);  // end of block
}

// An empty block with codes of its own takes 95 bits. Its codes are
// complete, as strict decoders want them: literal 0 and the end of block
// have a literal/length code of 1 bit each, the two distance codes 1 bit
// each, and the code-length code has two symbols of 1 bit (1: "0", 18: "1").
void empty_dynamic_block(BitWriter& bits) {
  bits.put(0, 1);   // not the last block
  bits.put(2, 2);   // codes of its own
  bits.put(0, 5);   // 257 literal/length codes
  bits.put(1, 5);   // 2 distance codes
  bits.put(15, 4);  // 19 code-length code lengths follow
  // In the format's order 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3,
  // 13, 2, 14, 1, 15.
  constexpr unsigned kLengths[19] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  for (const unsigned length : kLengths) bits.put(length, 3);
  bits.code(0, 1);  // literal 0: length 1
  bits.code(1, 1);  // 18: 11 + 127 zero lengths (literals 1 to 138)
  bits.put(127, 7);
  bits.code(1, 1);  // 18: 11 + 106 zero lengths (literals 139 to 255)
  bits.put(106, 7);
  bits.code(0, 1);  // the end of block: length 1
  bits.code(0, 1);  // both distance codes: length 1
  bits.code(0, 1);
  bits.code(1, 1);  // the block's only symbol: the end of block ("1")
}

// Appends to byte-aligned deflate data the old compressed data from bit
// `bit` on. Empty blocks first bring the new data to the same position
// within a byte, so that the old data is copied byte for byte: a stored
// block among it keeps its alignment.
void append_old_blocks(std::string& out, std::string_view data, std::uint64_t bit) {
  const auto first = static_cast<std::size_t>(bit / 8);
  const unsigned phase = static_cast<unsigned>(bit % 8);
  if (first >= data.size()) return;
  BitWriter bits(out);
  if (phase % 2 == 1) empty_dynamic_block(bits);
  while (bits.phase() != phase) empty_fixed_block(bits);
  if (phase == 0) {
    out.append(data.substr(first));
    return;
  }
  // The partial last byte takes the old data's bits from `phase` up.
  const auto mask = static_cast<unsigned char>(0xFF << phase);
  out.back() = static_cast<char>((static_cast<unsigned char>(out.back()) & ~mask) |
                                 (static_cast<unsigned char>(data[first]) & mask));
  out.append(data.substr(first + 1));
}

}  // namespace

// The place where one deflate block ends and the next begins.
struct DeflateBoundary {
  std::uint64_t content_offset = 0;  // bytes of content before it
  std::uint64_t bit = 0;             // its position in the compressed data
  std::uint32_t crc = 0;             // CRC-32 of the content before it
};

struct EntryRewrite::State {
  enum class Source { Memory, Stored, Deflated } source = Source::Memory;
  std::uint64_t index = 0;
  // The old entry's inflated bytes against the caller's limit (none for
  // content held in memory).
  std::optional<InflateBudget> budget;
  EntryInfo info;
  // The old entry's data as stored (compressed for a deflated entry), or
  // the old content itself.
  std::string data;
  std::size_t piece_size = kPiece;

  // Reading.
  std::optional<z_stream> inflater;
  std::string piece;
  std::uint64_t read_total = 0;  // content bytes read() gave
  std::size_t data_at = 0;       // next byte of `data` not given out (stored, memory)
  std::uint32_t read_crc = 0;
  bool ended = false;
  std::vector<DeflateBoundary> boundaries;

  // Writing.
  std::optional<z_stream> deflater;
  std::string out;
  std::uint64_t written = 0;
  std::uint32_t written_crc = 0;
  bool took_old_data = false;

  ~State() {
    if (inflater) inflateEnd(&*inflater);
    if (deflater) deflateEnd(&*deflater);
  }

  [[noreturn]] void damaged(std::string_view what) const {
    throw ZipError(ZIP_ER_INCONS, fmt::format("zip entry {}: {}", index, what));
  }

  void start_inflater() {
    inflater.emplace();
    z_stream& z = *inflater;
    z = z_stream{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    z.avail_in = 0;
  }

  // The old content's size and CRC-32 against what the archive declares.
  void check_end() const {
    if (source == Source::Memory) return;
    if (read_total != info.uncompressed_size) damaged("size differs from the declared one");
    if (read_crc != info.crc) throw ZipError(ZIP_ER_CRC, fmt::format("zip entry {}: CRC error", index));
  }

  void count(std::string_view bytes) {
    if (budget) budget->add(bytes.size());
    read_total += bytes.size();
    if (source != Source::Memory) read_crc = crc_of(read_crc, bytes);
  }

  // Inflates into `piece` up to `room` more bytes, returning at every block
  // boundary (which is recorded); the bytes made are counted.
  void inflate_some(std::size_t room) {
    z_stream& z = *inflater;
    const std::size_t before = piece.size();
    piece.resize(before + room);
    z.next_out = reinterpret_cast<Bytef*>(piece.data() + before);
    z.avail_out = static_cast<uInt>(room);
    const std::size_t consumed = static_cast<std::size_t>(z.next_in - reinterpret_cast<Bytef*>(data.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size() - consumed, 1u << 30));
    const int status = ::inflate(&z, Z_BLOCK);
    const std::size_t made = room - z.avail_out;
    const bool moved = z.next_in != reinterpret_cast<Bytef*>(data.data()) + consumed;
    piece.resize(before + made);
    count(std::string_view(piece).substr(before));
    if (status == Z_STREAM_END) {
      ended = true;
      check_end();
      return;
    }
    if (made == 0 && !moved) damaged("compressed data ends too early");
    if (status != Z_OK && status != Z_BUF_ERROR) {
      damaged(z.msg != nullptr ? z.msg : "invalid compressed data");
    }
    // At the end of a block that is not the last one.
    if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0) {
      const auto in_bytes = static_cast<std::uint64_t>(z.next_in - reinterpret_cast<Bytef*>(data.data()));
      const std::uint64_t bit = in_bytes * 8 - static_cast<unsigned>(z.data_type & 7);
      if (boundaries.empty() || boundaries.back().bit != bit) boundaries.push_back({read_total, bit, read_crc});
    }
  }

  void start_deflater() {
    deflater.emplace();
    z_stream& z = *deflater;
    z = z_stream{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
    out.reserve(std::min<std::size_t>(data.size() + data.size() / 8 + 1024, std::size_t{1} << 30));
  }

  void deflate_bytes(std::string_view bytes, int flush) {
    if (!deflater) start_deflater();
    z_stream& z = *deflater;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
      const std::size_t before = out.size();
      const std::size_t room = std::max<std::size_t>(kPiece, bytes.size() / 4);
      out.resize(before + room);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      z.avail_out = static_cast<uInt>(room);
      const int status = ::deflate(&z, flush);
      out.resize(before + room - z.avail_out);
      if (status == Z_STREAM_END) return;
      if (status != Z_OK && status != Z_BUF_ERROR) throw ZipError(ZIP_ER_ZLIB, "deflate failed");
      if (z.avail_in == 0 && z.avail_out != 0) return;
    }
  }

  DeflatedEntry result() {
    DeflatedEntry entry;
    entry.data = std::move(out);
    entry.crc = written_crc;
    entry.size = written;
    return entry;
  }
};

EntryRewrite::EntryRewrite(const Archive& source, std::uint64_t index, std::uint64_t limit)
    : state_(std::make_unique<State>()) {
  state_->index = index;
  state_->info = source.entry(index);
  if (state_->info.encrypted) throw ZipError(ZIP_ER_ENCRNOTSUPP, fmt::format("zip entry {}: encrypted", index));
  if (state_->info.compression_method == 0) {
    state_->source = State::Source::Stored;
  } else if (state_->info.compression_method == 8) {
    state_->source = State::Source::Deflated;
  } else {
    throw ZipError(ZIP_ER_COMPNOTSUPP, fmt::format("zip entry {}: compression method {} not supported", index,
                                                   state_->info.compression_method));
  }
  state_->budget.emplace(index, state_->info, limit);
  state_->data = source.read_stored_data(index);
  if (state_->source == State::Source::Deflated) state_->start_inflater();
}

EntryRewrite::EntryRewrite(std::string content) : state_(std::make_unique<State>()) {
  state_->data = std::move(content);
}

EntryRewrite::~EntryRewrite() = default;

void EntryRewrite::set_piece_size(std::size_t bytes) { state_->piece_size = std::max<std::size_t>(bytes, 1); }

bool EntryRewrite::took_old_data() const { return state_->took_old_data; }

std::string_view EntryRewrite::read() {
  State& s = *state_;
  if (s.ended) return {};
  if (s.source != State::Source::Deflated) {
    const std::string_view piece = std::string_view(s.data).substr(s.data_at, s.piece_size);
    s.data_at += piece.size();
    s.count(piece);
    if (s.data_at == s.data.size()) {
      s.ended = true;
      s.check_end();
    }
    return piece;
  }
  s.piece.clear();
  while (!s.ended && s.piece.size() < s.piece_size) s.inflate_some(s.piece_size - s.piece.size());
  return s.piece;
}

void EntryRewrite::write(std::string_view bytes) {
  State& s = *state_;
  if (bytes.empty()) return;
  s.written += bytes.size();
  s.written_crc = crc_of(s.written_crc, bytes);
  s.deflate_bytes(bytes, Z_NO_FLUSH);
}

DeflatedEntry EntryRewrite::finish() {
  state_->deflate_bytes({}, Z_FINISH);
  return state_->result();
}

DeflatedEntry EntryRewrite::finish_with_rest(std::string_view pending) {
  State& s = *state_;
  if (s.source != State::Source::Deflated) {
    write(pending);
    for (std::string_view piece = read(); !piece.empty(); piece = read()) write(piece);
    return finish();
  }
  // Where the old content joins the new one.
  const std::uint64_t join = s.read_total - pending.size();
  const auto usable = [&](const DeflateBoundary& b) { return b.content_offset >= join + kWindow; };
  std::optional<DeflateBoundary> at;
  for (const DeflateBoundary& b : s.boundaries) {
    if (usable(b)) {
      at = b;
      break;
    }
  }
  if (at) {
    // The boundary lies within what was read already.
    write(pending.substr(0, static_cast<std::size_t>(at->content_offset - join)));
  } else {
    write(pending);
    while (!s.ended) {
      s.piece.clear();
      const std::size_t known = s.boundaries.size();
      s.inflate_some(s.piece_size);
      write(s.piece);
      if (s.boundaries.size() > known && usable(s.boundaries.back())) {
        at = s.boundaries.back();
        break;
      }
    }
  }
  if (!at) return finish();
  if (at->content_offset > s.info.uncompressed_size) s.damaged("size differs from the declared one");
  // The old blocks from the boundary on decode to the old content's rest:
  // its CRC follows from the stored CRC and that of the part before it.
  const std::uint64_t rest = s.info.uncompressed_size - at->content_offset;
  const auto rest_crc =
      static_cast<std::uint32_t>(s.info.crc ^ ::crc32_combine(at->crc, 0, static_cast<z_off_t>(rest)));
  // A sync flush ends the new blocks on a byte boundary, none of them last.
  s.deflate_bytes({}, Z_SYNC_FLUSH);
  append_old_blocks(s.out, s.data, at->bit);
  s.written_crc = static_cast<std::uint32_t>(::crc32_combine(s.written_crc, rest_crc, static_cast<z_off_t>(rest)));
  s.written += rest;
  s.took_old_data = true;
  return s.result();
}

}  // namespace qv::zip
