#include "zip/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "zip/entry_rewrite.h"
#include "zip/libzip.h"

namespace qv::zip {

EntryTooLarge::EntryTooLarge(std::uint64_t index, std::uint64_t limit)
    : std::runtime_error(fmt::format("zip entry {} inflates past {} bytes", index, limit)), index_(index), limit_(limit) {}

InflateBudget::InflateBudget(std::uint64_t index, const EntryInfo& info, std::uint64_t limit)
    : index_(index), limit_(limit), declared_(info.uncompressed_size) {
  if (declared_ > limit) throw EntryTooLarge(index, limit);
}

void InflateBudget::add(std::uint64_t bytes) {
  if (bytes > limit_ - total_) throw EntryTooLarge(index_, limit_);
  total_ += bytes;
  // The end of the entry would show the difference; stopping here keeps a
  // small declared size from buying a long inflation.
  if (total_ > declared_) {
    throw ZipError(ZIP_ER_INCONS, fmt::format("zip entry {}: inflates past its declared size", index_));
  }
}

namespace {

// libzip's error record, released on every path.
class ErrorRecord {
 public:
  ErrorRecord() { zip_error_init(&error_); }
  ~ErrorRecord() { zip_error_fini(&error_); }
  ErrorRecord(const ErrorRecord&) = delete;
  ErrorRecord& operator=(const ErrorRecord&) = delete;
  zip_error_t* get() { return &error_; }

 private:
  zip_error_t error_;
};

[[noreturn]] void throw_error(zip_error_t* error, std::string_view doing) {
  throw ZipError(zip_error_code_zip(error), fmt::format("{}: {}", doing, zip_error_strerror(error)));
}

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using FileHandle = std::unique_ptr<zip_file_t, FileCloser>;

}  // namespace

struct Archive::State {
  std::string_view bytes;
  zip_t* archive = nullptr;
  // Whether every local header agrees with the central directory, found on
  // the first entry check.
  std::optional<bool> consistent;
  ~State() {
    // Read-only: discarding writes nothing back and frees the source.
    if (archive != nullptr) zip_discard(archive);
  }

  FileHandle open(std::uint64_t index, zip_flags_t flags) const {
    zip_file_t* file = zip_fopen_index(archive, index, flags);
    if (file == nullptr) throw_error(zip_get_error(archive), fmt::format("zip entry {}", index));
    return FileHandle(file);
  }
};

namespace {

zip_t* open_archive(std::string_view bytes, int flags) {
  ErrorRecord error;
  // libzip opens no bytes at all as a new, empty archive; here they are no
  // archive.
  if (bytes.empty()) throw ZipError(ZIP_ER_NOZIP, "zip archive: no bytes");
  // libzip reads the buffer in place; 0 means it is not freed by libzip.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, error.get());
  if (source == nullptr) throw_error(error.get(), "zip source");
  zip_t* archive = zip_open_from_source(source, flags, error.get());
  if (archive == nullptr) {
    zip_source_free(source);
    throw_error(error.get(), "zip archive");
  }
  return archive;
}

}  // namespace

namespace {

constexpr std::size_t kEocdBytes = 22;
constexpr std::size_t kEocdCommentMax = 65'535;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kZip64EocdBytes = 56;
// The fixed part of one central-directory record.
constexpr std::uint64_t kCentralRecordBytes = 46;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t k = width; k-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + k]);
  return value;
}

bool signature_at(std::string_view bytes, std::size_t at, std::string_view signature) {
  return at + signature.size() <= bytes.size() && bytes.substr(at, signature.size()) == signature;
}

// Whether a central directory of `size` bytes at `offset`, ending before
// `end`, has room for `count` records.
bool plausible(std::uint64_t count, std::uint64_t offset, std::uint64_t size, std::uint64_t end) {
  return offset <= end && size <= end - offset && count <= size / kCentralRecordBytes;
}

// The count of the ZIP64 record that the locator just before `eocd` points
// to, when there is one that fits the bytes.
std::optional<std::uint64_t> zip64_entry_count(std::string_view bytes, std::size_t eocd) {
  if (eocd < kZip64LocatorBytes) return std::nullopt;
  const std::size_t locator = eocd - kZip64LocatorBytes;
  if (!signature_at(bytes, locator, std::string_view("PK\x06\x07", 4))) return std::nullopt;
  const std::uint64_t record = little_endian(bytes, locator + 8, 8);
  if (record > locator || locator - record < kZip64EocdBytes) return std::nullopt;
  if (!signature_at(bytes, static_cast<std::size_t>(record), std::string_view("PK\x06\x06", 4))) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(record);
  const std::uint64_t count = little_endian(bytes, at + 32, 8);
  if (!plausible(count, little_endian(bytes, at + 48, 8), little_endian(bytes, at + 40, 8), record)) {
    return std::nullopt;
  }
  return count;
}

}  // namespace

std::optional<std::uint64_t> declared_entry_count(std::string_view bytes) {
  if (bytes.size() < kEocdBytes) return std::nullopt;
  const std::string_view signature("PK\x05\x06", 4);
  // Nearest the end first: the record is followed only by its comment.
  const std::size_t last = bytes.size() - kEocdBytes;
  const std::size_t first = last > kEocdCommentMax ? last - kEocdCommentMax : 0;
  for (std::size_t at = last + 1; at-- > first;) {
    if (!signature_at(bytes, at, signature)) continue;
    if (at + kEocdBytes + little_endian(bytes, at + 20, 2) > bytes.size()) continue;
    const std::uint64_t count = little_endian(bytes, at + 10, 2);
    const std::uint64_t size = little_endian(bytes, at + 12, 4);
    const std::uint64_t offset = little_endian(bytes, at + 16, 4);
    // A ZIP64 record, where there is one, holds the real figures (0xFFFF only
    // says so); should the two disagree, the larger count is the one that
    // matters for a limit.
    if (const std::optional<std::uint64_t> zip64 = zip64_entry_count(bytes, at)) {
      return count == 0xFFFF ? *zip64 : std::max(count, *zip64);
    }
    if (plausible(count, offset, size, at)) return count;
  }
  return std::nullopt;
}

Archive::Archive(std::string_view bytes, OpenOptions options) : state_(std::make_unique<State>()) {
  load_libzip();
  state_->bytes = bytes;
  state_->archive = open_archive(bytes, ZIP_RDONLY | (options.check_consistency ? ZIP_CHECKCONS : 0));
  if (options.check_consistency) state_->consistent = true;
}

Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;

std::uint64_t Archive::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(state_->archive, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

EntryInfo Archive::entry(std::uint64_t index) const {
  zip_stat_t st;
  if (zip_stat_index(state_->archive, index, 0, &st) != 0) {
    throw_error(zip_get_error(state_->archive), fmt::format("zip entry {}", index));
  }
  EntryInfo info;
  if ((st.valid & ZIP_STAT_NAME) && st.name != nullptr) info.name = st.name;
  if (st.valid & ZIP_STAT_COMP_SIZE) info.compressed_size = st.comp_size;
  if (st.valid & ZIP_STAT_SIZE) info.uncompressed_size = st.size;
  if (st.valid & ZIP_STAT_COMP_METHOD) info.compression_method = st.comp_method;
  if (st.valid & ZIP_STAT_CRC) info.crc = st.crc;
  info.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  return info;
}

void Archive::check_entry_header(std::uint64_t index) const {
  // The raw form skips the inflater; an encrypted entry still asks for a
  // password, which none is given, so it is refused here.
  state_->open(index, ZIP_FL_COMPRESSED);
  // Opening an entry does not look at its local header's signature; libzip
  // compares the local headers only when an archive is opened with its
  // consistency check, which covers all of them at once.
  if (!state_->consistent) {
    try {
      zip_discard(open_archive(state_->bytes, ZIP_RDONLY | ZIP_CHECKCONS));
      state_->consistent = true;
    } catch (const ZipError&) {
      state_->consistent = false;
    }
  }
  if (!*state_->consistent) {
    throw ZipError(ZIP_ER_INCONS, fmt::format("zip entry {}: local headers disagree with the central directory", index));
  }
}

std::string Archive::read_entry(std::uint64_t index, std::uint64_t limit) const {
  const EntryInfo info = entry(index);
  // Checked before the first allocation, which the declared size sizes.
  InflateBudget budget(index, info, limit);
  std::string out;
  out.reserve(static_cast<std::size_t>(info.uncompressed_size));
  read_entry_chunks(index, limit, [&](std::string_view chunk) { out.append(chunk); });
  return out;
}

void Archive::read_entry_chunks(std::uint64_t index, std::uint64_t limit,
                                const std::function<void(std::string_view)>& sink) const {
  InflateBudget budget(index, entry(index), limit);
  const FileHandle file = state_->open(index, 0);
  std::string buffer(65536, '\0');
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
    if (got < 0) throw_error(zip_file_get_error(file.get()), fmt::format("zip entry {}", index));
    if (got == 0) break;
    budget.add(static_cast<std::uint64_t>(got));
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

std::string Archive::read_stored_data(std::uint64_t index) const {
  const EntryInfo info = entry(index);
  if (info.encrypted) throw ZipError(ZIP_ER_ENCRNOTSUPP, fmt::format("zip entry {}: encrypted", index));
  const FileHandle file = state_->open(index, ZIP_FL_COMPRESSED);
  std::string out;
  // The declared size only sizes the first allocation: the data cannot be
  // longer than the archive.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(info.compressed_size, state_->bytes.size())));
  std::string buffer(65536, '\0');
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
    if (got < 0) throw_error(zip_file_get_error(file.get()), fmt::format("zip entry {}", index));
    if (got == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return out;
}

// An entry deflated already, handed to libzip as compressed data: the
// source reports the method, sizes and CRC-32, so libzip stores the bytes
// without inflating or deflating them.
struct DeflatedSource {
  DeflatedEntry entry;
  std::uint64_t at = 0;
  zip_error_t error{};

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<DeflatedSource*>(self);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        source->at = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const std::uint64_t left = source->entry.data.size() - source->at;
        const std::uint64_t count = std::min<std::uint64_t>(left, length);
        std::memcpy(data, source->entry.data.data() + source->at, static_cast<std::size_t>(count));
        source->at += count;
        return static_cast<zip_int64_t>(count);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) return -1;
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        st->size = source->entry.size;
        st->comp_size = source->entry.data.size();
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = source->entry.crc;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_OPEN) | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_READ) |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_CLOSE) | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_STAT) |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ERROR) | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_FREE);
      default:
        return -1;
    }
  }
};

struct Writer::State {
  zip_source_t* buffer = nullptr;
  zip_t* archive = nullptr;
  // Contents stay here until the archive is written at finish().
  std::deque<std::string> contents;
  std::deque<DeflatedSource> deflated;
  std::size_t reserve = 0;
  EntryTime time = EntryTime::Now;
  ~State() {
    if (archive != nullptr) zip_discard(archive);
    if (buffer != nullptr) zip_source_free(buffer);
  }
  [[noreturn]] void fail(std::string_view doing) const {
    throw ZipError(zip_error_code_zip(zip_get_error(archive)), fmt::format("{}: {}", doing, zip_strerror(archive)));
  }
  // Gives the entry just added the writer's time (libzip's own is now).
  void stamp(zip_int64_t index, const std::string& name) const {
    if (time == EntryTime::Now) return;
    // DOS date fields: years since 1980 << 9 | month << 5 | day; midnight is 0.
    constexpr zip_uint16_t kJanuaryFirst1980 = (1 << 5) | 1;
    if (zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), 0, kJanuaryFirst1980, 0) != 0) {
      fail(fmt::format("zip entry {}", name));
    }
  }
};

Writer::Writer(std::size_t reserve, EntryTime time) : state_(std::make_unique<State>()) {
  load_libzip();
  state_->reserve = reserve;
  state_->time = time;
  ErrorRecord error;
  state_->buffer = zip_source_buffer_create(nullptr, 0, 0, error.get());
  if (state_->buffer == nullptr) throw_error(error.get(), "zip buffer");
  // The buffer outlives the archive: finish() reads the bytes from it.
  zip_source_keep(state_->buffer);
  state_->archive = zip_open_from_source(state_->buffer, ZIP_TRUNCATE, error.get());
  if (state_->archive == nullptr) {
    zip_source_free(state_->buffer);
    throw_error(error.get(), "zip archive");
  }
}

Writer::~Writer() = default;

void Writer::add_directory(const std::string& name) {
  std::string plain = name;
  while (!plain.empty() && (plain.back() == '/' || plain.back() == '\\')) plain.pop_back();
  const zip_int64_t index = zip_dir_add(state_->archive, plain.c_str(), ZIP_FL_ENC_UTF_8);
  if (index < 0) state_->fail(fmt::format("zip directory {}", name));
  state_->stamp(index, name);
}

void Writer::add_file(const std::string& name, std::string content, std::uint16_t method) {
  const std::string& kept = state_->contents.emplace_back(std::move(content));
  zip_source_t* part = zip_source_buffer(state_->archive, kept.data(), kept.size(), 0);
  if (part == nullptr) state_->fail(fmt::format("zip entry {}", name));
  const zip_int64_t index = zip_file_add(state_->archive, name.c_str(), part, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(part);
    state_->fail(fmt::format("zip entry {}", name));
  }
  const zip_int32_t libzip_method = method == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  if (zip_set_file_compression(state_->archive, static_cast<zip_uint64_t>(index), libzip_method, 0) != 0) {
    state_->fail(fmt::format("zip entry {}", name));
  }
  state_->stamp(index, name);
}

void Writer::copy_entry(const Archive& source, std::uint64_t index, const std::string& name) {
  // The whole entry taken compressed: libzip then writes the same bytes and
  // CRC instead of inflating and deflating again.
  zip_source_t* part = zip_source_zip(state_->archive, source.state_->archive, index, ZIP_FL_COMPRESSED, 0, -1);
  if (part == nullptr) state_->fail(fmt::format("zip entry {}", name));
  const zip_int64_t added = zip_file_add(state_->archive, name.c_str(), part, ZIP_FL_ENC_UTF_8);
  if (added < 0) {
    zip_source_free(part);
    state_->fail(fmt::format("zip entry {}", name));
  }
  state_->stamp(added, name);
}

void Writer::add_deflated(const std::string& name, DeflatedEntry entry) {
  DeflatedSource& kept = state_->deflated.emplace_back();
  zip_error_init(&kept.error);
  kept.entry = std::move(entry);
  zip_source_t* part = zip_source_function(state_->archive, &DeflatedSource::callback, &kept);
  if (part == nullptr) state_->fail(fmt::format("zip entry {}", name));
  const zip_int64_t index = zip_file_add(state_->archive, name.c_str(), part, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(part);
    state_->fail(fmt::format("zip entry {}", name));
  }
  state_->stamp(index, name);
}

std::string Writer::finish() {
  // libzip writes nothing at all for an archive without entries.
  if (zip_get_num_entries(state_->archive, 0) == 0) {
    zip_discard(state_->archive);
    state_->archive = nullptr;
    return {};
  }
  if (zip_close(state_->archive) != 0) state_->fail("zip close");
  state_->archive = nullptr;
  state_->contents.clear();
  for (DeflatedSource& source : state_->deflated) zip_error_fini(&source.error);
  state_->deflated.clear();
  zip_stat_t stat;
  zip_stat_init(&stat);
  zip_source_t* buffer = state_->buffer;
  if (zip_source_stat(buffer, &stat) != 0 || zip_source_open(buffer) != 0) {
    throw ZipError(ZIP_ER_READ, "zip buffer: cannot be read back");
  }
  std::string bytes;
  bytes.reserve(std::max<std::size_t>(state_->reserve, static_cast<std::size_t>(stat.size)));
  bytes.resize(static_cast<std::size_t>(stat.size));
  const zip_int64_t read = zip_source_read(buffer, bytes.data(), stat.size);
  zip_source_close(buffer);
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) throw ZipError(ZIP_ER_READ, "zip buffer: short read");
  return bytes;
}

}  // namespace qv::zip
