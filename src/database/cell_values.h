// Whole cell values that the grid shows only in part (long texts, binary
// values), kept in memory behind random handles for the window and profile
// whose result produced them, so the UI can read them in chunks or save them
// to a file. Bounded in count and bytes; the oldest go first.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "database/connection_key.h"

namespace qv {

inline constexpr std::size_t kCellValueMaxEntries = 512;
inline constexpr std::uint64_t kCellValueMaxBytes = 128ull * 1024 * 1024;
inline constexpr std::uint64_t kCellValueMaxChunk = 1024 * 1024;

// Whether a whole value of `length` bytes is kept behind a handle at all. One
// larger than the whole budget is not: kept alone, it would hold the
// process's memory far past the bound the budget sets, long after its
// result was shown, so its cell shows what the grid shows and no more. The
// decoders ask before they copy a value out of a driver's row.
inline constexpr bool cell_value_keepable(std::uint64_t length) { return length <= kCellValueMaxBytes; }

struct DbCellValueChunk {
  std::string data;  // UTF-8 text, or Base64 of the bytes of a binary value
  std::string encoding;  // "utf8" or "base64"
  bool binary = false;
  std::uint64_t total_size = 0;
  std::uint64_t next_offset = 0;
  bool complete = false;
  std::string sha256;  // of the whole value
};

class CellValueStore {
 public:
  // Keeps the value for `owner` (a connection key) and returns its new handle.
  // Its digest follows with settle_digests: a read of thousands of long cells
  // keeps only the last few hundred, and the others, pushed out before the
  // read is even over, are never hashed.
  std::string register_value(const DbConnectionKey& owner, std::string bytes, bool binary);
  // The same for a value that lies elsewhere (a driver's row): the oldest
  // make room before it is copied, so that the copy and the values it
  // pushes out are never held at once.
  std::string register_copy(const DbConnectionKey& owner, std::string_view bytes, bool binary);
  // Pushes the oldest out until a value of `length` bytes fits beside the
  // rest, for a value still to be copied out of a driver's row: the copy
  // and the values it would push out are then never held at once.
  void make_room(std::uint64_t length);
  // Computes the digests still missing, outside the lock; called once a
  // read's rows are all registered. A read of a value before that computes
  // its digest there and then.
  void settle_digests();
  // At most a mebibyte from `offset`; a text chunk never splits a character.
  // Throws AppError: not_found for a handle that is gone or another
  // window's or profile's, validation for an offset past the end.
  DbCellValueChunk read_chunk(const DbConnectionKey& owner, const std::string& handle, std::uint64_t offset,
                              std::uint64_t limit);
  // Writes the whole value to `path`, replacing a file there in one rename.
  // Throws AppError.
  void save_to_file(const DbConnectionKey& owner, const std::string& handle, const std::filesystem::path& path) const;

  std::size_t size() const;

 private:
  struct Entry {
    DbConnectionKey owner;
    std::shared_ptr<const std::string> bytes;
    // Empty until computed (a digest is never empty).
    std::string sha256;
    // A settle_digests call is computing it.
    bool digest_claimed = false;
    std::chrono::steady_clock::time_point created;
    bool binary = false;
  };
  // Under mutex_: removes the oldest entries while `length` more bytes (and,
  // with `one_more`, one more entry) would not fit; the bytes freed.
  std::uint64_t evict_for(std::uint64_t length, bool one_more);
  // Under mutex_: the entry of `handle` for `owner`, or the not-found error.
  const Entry& find(const DbConnectionKey& owner, const std::string& handle) const;
  Entry& find(const DbConnectionKey& owner, const std::string& handle);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  // The keys of entries_ (stable inside its nodes) oldest first: entries
  // leave only by eviction, so the oldest is always at the front.
  std::deque<const std::string*> order_;
  // Entries were added since the last settle_digests.
  bool unsettled_ = false;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace qv
