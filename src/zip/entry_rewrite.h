// Rewriting one entry of an archive as a stream: its old content is read
// piece by piece while the new content is deflated piece by piece, so that
// neither is ever held whole.
//
// When the new content ends with the rest of the old one, that rest keeps its
// compressed data: from the first deflate block that starts at least 32 KiB
// (the deflate window) past the point where the two contents meet, the old
// blocks are taken over byte for byte (empty blocks bring the new ones to the
// same bit position within a byte), and the CRC-32 of the whole is derived
// from the stored one. A change near the start of a large entry then costs
// about what copying the entry costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zip/zip_archive.h"

namespace qv::zip {

// A deflated entry ready to be stored: its compressed data and the CRC-32 and
// size of its content.
struct DeflatedEntry {
  std::string data;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

class EntryRewrite {
 public:
  // Entry `index` of `source`, stored or deflated; `source` must outlive the
  // rewrite. More than `limit` inflated bytes throw EntryTooLarge. Throws
  // ZipError for an encrypted entry or another compression method.
  EntryRewrite(const Archive& source, std::uint64_t index, std::uint64_t limit);
  // Old content held in memory (a part made earlier in the same batch).
  explicit EntryRewrite(std::string content);
  ~EntryRewrite();
  EntryRewrite(const EntryRewrite&) = delete;
  EntryRewrite& operator=(const EntryRewrite&) = delete;

  // The next piece of the old content; empty once all of it has been read.
  // The view lasts until the next call. Throws ZipError for damaged data;
  // the size and CRC-32 are checked when the end is read.
  std::string_view read();
  // Appends to the new content.
  void write(std::string_view bytes);
  // Ends the new content with `pending` (the last bytes read() gave that
  // were not passed on, possibly none) followed by all of the old content
  // that was not read yet.
  DeflatedEntry finish_with_rest(std::string_view pending);
  // Ends the new content with what was written.
  DeflatedEntry finish();

  // The size of the pieces read() gives (64 KiB unless set; tests make it
  // small to cut records apart).
  void set_piece_size(std::size_t bytes);
  // Whether the finished entry took old compressed data over.
  bool took_old_data() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::zip
