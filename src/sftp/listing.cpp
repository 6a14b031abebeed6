#include "sftp/listing.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "json/declared_forms.h"
#include "runtime/deadline.h"
#include "sftp/errors.h"
#include "sftp/remote_values.h"
#include "text/unicode.h"

namespace qv {

EntryKind entry_kind_of(const std::optional<std::uint32_t>& mode) {
  if (!mode) return EntryKind::File;
  if ((*mode & 0x4000) != 0) return EntryKind::Directory;
  if ((*mode & 0xA000) == 0xA000) return EntryKind::Symlink;
  return EntryKind::File;
}

void read_remote_folder(SftpClient& client, const std::string& path,
                        const std::function<void(std::vector<SftpName>&& batch)>& take, const SftpCall& call,
                        const std::function<void()>& at_end) {
  ScopedSftpHandle folder(client, client.opendir(path, call), call);
  while (auto batch = client.readdir(folder.get(), call)) take(std::move(*batch));
  if (at_end) at_end();
  folder.close();
}

std::vector<SftpName> remote_folder_children(SftpClient& client, const std::string& path) {
  std::vector<SftpName> children;
  try {
    read_remote_folder(client, path, [&](std::vector<SftpName>&& batch) {
      for (SftpName& name : batch) {
        if (name.filename != "." && name.filename != "..") children.push_back(std::move(name));
      }
    });
  } catch (const SftpError& error) {
    throw map_sftp_list_error(error, path);
  }
  return children;
}

std::vector<SftpName> read_remote_folder_names(SftpClient& client, const std::string& path, const SftpCall& call,
                                               const std::function<void()>& at_end) {
  // Each new batch goes ahead of what came before, keeping its own order:
  // the explorer has always listed that way, and the sort of the entries is
  // stable.
  std::vector<SftpName> names;
  read_remote_folder(
      client, path,
      [&](std::vector<SftpName>&& batch) {
        std::move(names.begin(), names.end(), std::back_inserter(batch));
        names = std::move(batch);
      },
      call, at_end);
  return names;
}

std::vector<SftpDirEntry> sftp_read_dir(SftpClient& client, const std::string& path, const SftpCall& call) {
  const auto start = std::chrono::steady_clock::now();
  refuse_unsendable_path(path);
  std::vector<SftpName> names;
  try {
    names = read_remote_folder_names(client, path, call);
  } catch (const SftpError& error) {
    throw map_sftp_list_error(error, path);
  }
  std::vector<SftpDirEntry> entries = sftp_dir_entries(path, std::move(names));
  client.record_span("ssh.sftp.readdir", elapsed_ms(start), 0, 1, 3);
  return entries;
}

std::vector<SftpDirEntry> sftp_dir_entries(const std::string& path, std::vector<SftpName> names) {
  std::vector<SftpDirEntry> entries;
  entries.reserve(names.size());
  for (SftpName& name : names) {
    if (name.filename == "." || name.filename == "..") continue;
    SftpDirEntry entry;
    entry.path = path.empty() ? name.filename : child_path(path, name.filename);
    entry.kind = entry_kind_of(name.attributes.permissions);
    entry.size = name.attributes.size;
    entry.modified_at = format_listing_mtime(name.attributes.mtime);
    if (name.attributes.permissions) entry.permissions = *name.attributes.permissions & 07777;
    entry.name = std::move(name.filename);
    entries.push_back(std::move(entry));
  }

  if (entries.size() >= 2) {
    struct Key {
      bool is_file;
      std::string lower;
      std::size_t position;
    };
    std::vector<Key> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      keys.push_back(Key{entries[i].kind == EntryKind::File, text::to_lower(entries[i].name), i});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.is_file != b.is_file) return !a.is_file;
      return a.lower < b.lower;
    });
    std::vector<SftpDirEntry> sorted;
    sorted.reserve(entries.size());
    for (const Key& key : keys) sorted.push_back(std::move(entries[key.position]));
    entries = std::move(sorted);
  }
  return entries;
}

Json sftp_dir_entry_object(const SftpDirEntry& entry) {
  Json object = Json::object();
  object["kind"] = json::encode(entry.kind);
  object["modifiedAt"] = json::encode(entry.modified_at);
  object["name"] = entry.name;
  object["path"] = entry.path;
  object["permissionDenied"] = entry.permission_denied;
  object["permissions"] = json::encode(entry.permissions);
  object["size"] = json::encode(entry.size);
  return object;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::EntryKind> {
  using Form = Enum<qv::EntryKind, JsonForm>;
  static constexpr std::string_view name = "EntryKind";
  static constexpr std::array variants{std::pair{EntryKind::File, std::string_view("file")},
                                       std::pair{EntryKind::Directory, std::string_view("directory")},
                                       std::pair{EntryKind::Symlink, std::string_view("symlink")}};
};

template <>
struct JsonForm<qv::SftpDirEntry> {
  using Form = Record<qv::SftpDirEntry, JsonForm>;
  static constexpr std::string_view name = "SftpDirEntry";
  static constexpr auto fields = std::tuple{Field{"name", &SftpDirEntry::name},
                                            Field{"path", &SftpDirEntry::path},
                                            Field{"kind", &SftpDirEntry::kind},
                                            Field{"size", &SftpDirEntry::size},
                                            Field{"modifiedAt", &SftpDirEntry::modified_at},
                                            Field{"permissionDenied", &SftpDirEntry::permission_denied},
                                            Field{"permissions", &SftpDirEntry::permissions}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::EntryKind)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SftpDirEntry)

}  // namespace qv::json
