// ZIP archives held in memory (XLSX and DOCX packages), read through libzip,
// which is opened on first use.
//
// An archive is opened over the caller's bytes without copying them; the
// bytes must outlive it. Listing reads the central directory only. Opening an
// entry locates and checks its local header without reading its data. Reading
// an entry refuses one that declares more than the limit before inflating
// it, and inflates the others while counting what comes out, so a limit holds
// whatever sizes the archive declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::zip {

// The archive or an entry could not be read. `code` is libzip's ZIP_ER_*
// value; the text is libzip's description, meant for logs.
class ZipError : public std::runtime_error {
 public:
  ZipError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// An entry's inflated content went past the caller's limit.
class EntryTooLarge : public std::runtime_error {
 public:
  EntryTooLarge(std::uint64_t index, std::uint64_t limit);
  std::uint64_t index() const { return index_; }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t index_;
  std::uint64_t limit_;
};

struct EntryInfo;

// What one entry inflates to, counted against a limit. Every read of this
// layer that inflates goes through one, so that a limit holds the same way
// for every reader: an entry whose declared size is already above the limit
// is refused before anything is inflated or allocated (a small archive may
// declare a part of gigabytes, and inflating it only to learn what it says
// costs seconds). Declared sizes are only claims, so the bytes that come out
// are counted as well, and an entry that gives more than it declares is
// damaged: it stops there, however far below the limit.
class InflateBudget {
 public:
  // Throws EntryTooLarge when `info` declares more than `limit` bytes.
  InflateBudget(std::uint64_t index, const EntryInfo& info, std::uint64_t limit);
  // Counts `bytes` more; throws EntryTooLarge when the total passes the
  // limit, ZipError (ZIP_ER_INCONS) when it passes the declared size.
  void add(std::uint64_t bytes);

 private:
  std::uint64_t index_;
  std::uint64_t limit_;
  std::uint64_t declared_;
  std::uint64_t total_ = 0;
};

// An entry as the central directory declares it. Sizes are claims of the
// archive, not measurements.
struct EntryInfo {
  std::string name;  // as libzip decodes it: UTF-8, or CP437 turned into UTF-8
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint16_t compression_method = 0;  // 0 stored, 8 deflate, ...
  std::uint32_t crc = 0;                 // CRC-32 of the content
  bool encrypted = false;
};

struct OpenOptions {
  // Also compare every local header with its central-directory record and
  // require the entries' data to lie before the central directory; an
  // archive that fails this is refused as a whole.
  bool check_consistency = false;
};

// The number of entries an archive's end-of-central-directory record (or its
// ZIP64 form) declares, read straight from the bytes without libzip, which
// allocates for every declared entry before a caller could count them. Only
// a record that could describe these bytes counts: its central directory
// lies before it and has room for that many records; otherwise nothing, and
// opening the archive decides.
std::optional<std::uint64_t> declared_entry_count(std::string_view bytes);

class Archive {
 public:
  // Reads the end-of-central-directory record and the central directory.
  // Throws ZipError (ZIP_ER_NOZIP and the like) for bytes that are no ZIP
  // archive, and platform::LibraryUnavailable when libzip cannot be opened.
  explicit Archive(std::string_view bytes, OpenOptions options = {});
  ~Archive();
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;

  std::uint64_t entry_count() const;
  EntryInfo entry(std::uint64_t index) const;

  // Opens the entry as a read would, refusing an encrypted entry, and
  // requires the local headers to agree with the central
  // directory; no data is read or inflated and no CRC is computed. libzip
  // checks local headers for the whole archive at once, so one damaged
  // header fails this check for every entry. Throws ZipError.
  void check_entry_header(std::uint64_t index) const;

  // The entry's content, inflated and CRC-checked. Throws EntryTooLarge,
  // without inflating, when the entry declares more than `limit` bytes, and
  // as soon as more than `limit` bytes come out; ZipError on a damaged entry.
  std::string read_entry(std::uint64_t index, std::uint64_t limit) const;

  // The same content handed to `sink` piece by piece as it is inflated, so
  // a large entry is never held whole. The same failures; what `sink`
  // throws passes through.
  void read_entry_chunks(std::uint64_t index, std::uint64_t limit,
                         const std::function<void(std::string_view)>& sink) const;

  // The entry's data as stored: compressed, neither inflated nor checked.
  // Refuses an encrypted entry. Throws ZipError.
  std::string read_stored_data(std::uint64_t index) const;

 private:
  friend class Writer;
  struct State;
  std::unique_ptr<State> state_;
};

// A new archive built in memory. Entries keep the order they are added in;
// nothing is compressed or written before finish(). Throws ZipError.
struct DeflatedEntry;

// The time an entry of a new archive carries.
enum class EntryTime {
  // The time the entry is added, as any archiver stamps it.
  Now,
  // The first time the format can hold (1980-01-01 00:00), so that the same
  // entries always make the same bytes.
  Earliest,
};

class Writer {
 public:
  // `reserve`: the expected size of the finished archive.
  explicit Writer(std::size_t reserve = 0, EntryTime time = EntryTime::Now);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void add_directory(const std::string& name);
  // `method`: 0 stored, 8 deflate.
  void add_file(const std::string& name, std::string content, std::uint16_t method);
  // Entry `index` of `source` under `name`, its compressed data copied as
  // it is (no inflating, no deflating). `source` must outlive finish().
  void copy_entry(const Archive& source, std::uint64_t index, const std::string& name);
  // A deflated entry whose data, CRC-32 and size are already known; they
  // are stored as they are.
  void add_deflated(const std::string& name, DeflatedEntry entry);
  // The archive's bytes (none for an archive without entries); the writer
  // is spent.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::zip
