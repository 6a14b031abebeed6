// JSON state files: read whole with recovery from the ".bak" companion,
// written whole through a ".tmp" companion that replaces the store only after
// it is on disk, with the previous version kept as ".bak". A store is never
// left torn: at any moment the store file or its ".bak" holds a complete
// document. A store file that is there but cannot be read is never
// overwritten: it is kept beside it, under a name of its own, before its
// backup takes its place, and the user is told of both.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/codec_fwd.h"
#include "json/error.h"
#include "json/write.h"
#include "runtime/sync.h"
#include "storage/store_notices.h"

namespace qv {

// The companion of a file: the whole file name with `suffix` appended
// ("profiles.json" -> "profiles.json.bak").
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Flushes the folder that holds `path`, so that a name made or renamed
// there is on disk too: 0, or the errno of the failure.
int sync_parent_folder(const std::filesystem::path& path);

// Replaces `path` with `bytes`. With keep_backup the previous file becomes
// the ".bak" companion; without it the previous file is deleted first.
// Throws AppError. New files are readable by their owner only; a replaced
// file keeps its permissions unless `owner_only` asks for 0600 whatever the
// previous file allowed (for a file that carries secrets).
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, bool keep_backup,
                           bool owner_only = false);

// The notice that tells of a damaged file whose bytes are kept at `kept`.
using DamagedNotice = std::function<StoreNotice(const std::filesystem::path& kept)>;

// Moves the damaged file at `path` out of the way, beside it, under a name
// that says so and that no file had: "<name>.damaged-<UTC time>", with "-2",
// "-3", ... after it when that is taken (the move never replaces a file).
// The file keeps its bytes and is left to its owner alone. With `notices`,
// the notice `notice` makes is recorded there first, so that a start killed
// at any moment after the move has it told by the next start. Returns its
// new path; throws AppError, naming the file, when it cannot be moved or its
// notice kept (it is then where it was, and no notice stays).
std::filesystem::path set_aside_damaged_file(const std::filesystem::path& path, StoreNotices* notices = nullptr,
                                             const DamagedNotice& notice = {});
// Writes `bytes`, the content of the damaged file at `path` that stays in
// use, to a new file under the same kind of name, created for its owner
// alone, flushed, and given its name only once whole. Its notice goes first,
// as for set_aside_damaged_file. Returns its path; throws AppError, naming
// the file, when it cannot be written (nothing is left of it then).
std::filesystem::path keep_damaged_copy(const std::filesystem::path& path, std::string_view bytes,
                                        StoreNotices* notices = nullptr, const DamagedNotice& notice = {});

namespace storage_detail {
// Parses bytes into the caller's value; on refusal sets the reader's message.
using StoreParser = std::function<bool(std::string_view bytes, std::string& error)>;
// Is given the bytes of each file read, in order, as they are read: `first`
// says a file's first piece (the pieces of a file read before are then
// dropped). A long file's pieces are given on a thread beside the read and
// its parse (work on them, such as a digest, goes on while the bytes are
// parsed); a short file's at once, whole, after it was read. Every piece of
// a file has been given before the next file is read and when load_store
// returns.
using StoreWatcher = std::function<void(std::string_view piece, bool first)>;
// How a load ended.
enum class StoreRead {
  // Neither the file nor its backup is usable: use the default value.
  Default,
  // The file was read.
  File,
  // The file was missing; its backup was read and put in its place.
  RestoredMissing,
  // The file was damaged: it was set aside, its backup read and put in its
  // place, and a notice given.
  RecoveredDamaged,
};
// A file made on the store file's content (a journal of its changes): when
// the store file is found damaged and its backup takes its place, it no
// longer applies. Its bytes are kept under a name of their own, and told,
// before the store file is touched.
struct Companion {
  std::filesystem::path path;
  std::string bytes;
  DamagedNotice notice;
};
// The companions of a damaged store file, asked for once its backup is
// known to be usable.
using Companions = std::function<std::vector<Companion>()>;
// Runs the load with recovery, giving `notices` (when not null) the notice
// of a damaged file. Every notice is kept before the change it tells of, and
// taken back when that change is undone after a failure.
StoreRead load_store(const std::filesystem::path& path, const StoreParser& parse, const StoreWatcher& watch = {},
                     StoreNotices* notices = nullptr, const Companions& companions = {});
}  // namespace storage_detail

// The templates below decode and encode through the record's codec: the
// source file that instantiates them includes json/decode.h (or the record's
// own JSON header).

// Reads a store file, falling back to its ".bak" (written back under the
// store's name) and then to `default_value` when neither file exists or is
// usable. A store file that exists but is unusable is set aside before its
// ".bak" takes its place, and `notices` told; without a usable ".bak" it is
// an error naming the file, and nothing is changed on disk. Throws AppError.
template <class T>
T load_json_store(const std::filesystem::path& path, T default_value, StoreNotices* notices = nullptr) {
  std::optional<T> value;
  const storage_detail::StoreParser parse = [&value](std::string_view bytes, std::string& error) {
    try {
      value = json::decode_text<T>(bytes);
      return true;
    } catch (const json::Error& failure) {
      error = failure.what();
      return false;
    }
  };
  if (storage_detail::load_store(path, parse, {}, notices) == storage_detail::StoreRead::Default) return default_value;
  return std::move(*value);
}

// The written form of a store: two-space indented JSON without final newline.
template <class T>
std::string store_text(const T& value) {
  try {
    return json::write_pretty(json::encode(value));
  } catch (const std::exception& failure) {
    throw internal_error(failure.what());
  }
}

template <class T>
void save_json_store(const std::filesystem::path& path, const T& value) {
  write_file_atomically(path, store_text(value), true);
}

// A loaded store: its file, and its value behind the store's own lock. Saves
// happen while that lock is held, so two saves of one file never overlap.
template <class T>
struct JsonStore {
  JsonStore(std::filesystem::path path, std::string poison_message, T value)
      : path(std::move(path)), value(std::move(poison_message), std::move(value)) {}

  const std::filesystem::path path;
  Guarded<T> value;
};

// Creates the data folder if needed, for its user alone (prepare_own_folder):
// one of another user's, or a link at its name, is refused.
void ensure_data_folder(const std::filesystem::path& data_dir);

// Creates the data folder if needed, then loads `file_name` in it.
template <class T>
std::shared_ptr<JsonStore<T>> load_store_in(const std::filesystem::path& data_dir, std::string_view file_name,
                                            std::string poison_message, T default_value,
                                            StoreNotices* notices = nullptr) {
  ensure_data_folder(data_dir);
  std::filesystem::path path = data_dir / file_name;
  T value = load_json_store<T>(path, std::move(default_value), notices);
  return std::make_shared<JsonStore<T>>(std::move(path), std::move(poison_message), std::move(value));
}

}  // namespace qv
