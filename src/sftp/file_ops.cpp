#include <optional>
#include <variant>
#include <vector>

#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "sftp/errors.h"
#include "sftp/listing.h"
#include "sftp/operations.h"
#include "sftp/reads.h"
#include "sftp/remote_values.h"
#include "sftp/tree_walk.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// A child of a folder on the copy and removal walks.
std::string join_child(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::optional<SftpAttributes> stat_if_present(SftpClient& client, const std::string& path) {
  try {
    return client.stat(path);
  } catch (const SftpError&) {
    // Taken as free; the request that follows decides.
    return std::nullopt;
  }
}

}  // namespace

void remove_remote_dir_recursive(SftpClient& client, const std::string& folder) {
  using Folder = RemoteWalkFolder<std::monostate>;
  walk_remote_tree<std::monostate>(
      client, Folder{folder, {}},
      [&](const Folder& parent, const SftpName& entry) -> std::optional<Folder> {
        std::string child = join_child(parent.path, entry.filename);
        if (is_folder_attributes(entry.attributes)) return Folder{std::move(child), {}};
        try {
          client.remove(child);
        } catch (const SftpError& error) {
          throw map_sftp_error(error, child);
        }
        return std::nullopt;
      },
      [&](const Folder& done) {
        try {
          client.rmdir(done.path);
        } catch (const SftpError& error) {
          throw map_sftp_error(error, done.path);
        }
      });
}

void sftp_remove_path(SftpClient& client, const std::string& path) {
  refuse_unsendable_path(path);
  SftpAttributes attributes;
  try {
    attributes = client.lstat(path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
  if (is_folder_attributes(attributes)) {
    remove_remote_dir_recursive(client, path);
    return;
  }
  try {
    client.remove(path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
}

void validate_remote_name(std::string_view name, RemoteBackslash backslash) {
  const auto refuse = [] { return validation_error("Informe apenas um nome remoto, sem barras ou segmentos de caminho."); };
  if (text::trim_white_space(name).empty()) throw refuse();
  if (name == "." || name == "..") throw refuse();
  if (name.find('/') != std::string_view::npos) throw refuse();
  if (backslash == RemoteBackslash::Refused && name.find('\\') != std::string_view::npos) throw refuse();
  if (text::has_control_character(name)) throw refuse();
}

void validate_remote_file_path(std::string_view path, RemoteBackslash backslash) {
  if (path.empty() || path.front() != '/' || path == "/" || text::has_control_character(path)) {
    throw validation_error("O caminho remoto é inválido.");
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") throw validation_error("O caminho remoto não pode conter segmentos . ou ..");
    start = end + 1;
  }
  const std::string_view trimmed = without_trailing_slashes(path);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // A path of only slashes has no last name: refused like any unusable name.
  validate_remote_name(name, backslash);
}

SftpWriteResult create_remote_file_exclusive(SftpClient& client, const std::string& path) {
  validate_remote_file_path(path);
  if (stat_if_present(client, path)) throw validation_error(fmt::format("\"{}\" já existe.", path));
  try {
    // The file exists once opened; a failed close changes nothing about
    // the attributes below, which are what counts.
    ScopedSftpHandle created(client, client.open(path, kSftpWrite | kSftpCreate | kSftpExclusive));
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
  SftpAttributes attributes;
  try {
    attributes = client.stat(path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
  return SftpWriteResult{attributes.size.value_or(0), format_remote_mtime(attributes.mtime), content_sha256("")};
}

SftpWriteResult write_remote_file_bytes(SftpClient& client, const std::string& path, std::string_view bytes) {
  const SftpAttributes attributes = upload_via_temp(client, path, pieces_of(bytes)).attributes;
  return SftpWriteResult{attributes.size.value_or(bytes.size()), format_remote_mtime(attributes.mtime),
                         content_sha256(bytes)};
}

SftpWriteResult sftp_create_file(SftpClient& client, const std::string& path, const NewRemoteFileContents& contents) {
  SftpWriteResult result = create_remote_file_exclusive(client, path);
  if (!contents) return result;
  const std::size_t slash = path.rfind('/');
  const std::optional<std::string> bytes =
      contents(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1));
  if (!bytes) return result;
  try {
    return write_remote_file_bytes(client, path, *bytes);
  } catch (...) {
    remove_remote_quietly(client, path);
    throw;
  }
}

void sftp_create_dir(SftpClient& client, const std::string& path) {
  validate_remote_file_path(path);
  if (stat_if_present(client, path)) throw validation_error(fmt::format("\"{}\" já existe.", path));
  try {
    client.mkdir(path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
}

void sftp_set_permissions(SftpClient& client, const std::string& path, std::uint32_t mode) {
  if (mode >= 4096) throw validation_error("Permissões inválidas: use um valor octal entre 000 e 7777.");
  refuse_unsendable_path(path);
  SftpAttributes attributes;
  attributes.permissions = mode;
  try {
    client.setstat(path, attributes);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
}

void copy_remote_dir_recursive(SftpClient& client, const std::string& source, const std::string& target) {
  // Beside each source folder: its copy.
  using Folder = RemoteWalkFolder<std::string>;
  const auto copy_entry = [&](const Folder& parent, const SftpName& entry) -> std::optional<Folder> {
    std::string child_source = join_child(parent.path, entry.filename);
    std::string child_target = join_child(parent.extra, entry.filename);
    if (is_folder_attributes(entry.attributes)) {
      try {
        client.mkdir(child_target);
      } catch (const SftpError& error) {
        throw map_sftp_error(error, child_target);
      }
      return Folder{std::move(child_source), std::move(child_target)};
    }
    const std::string bytes = sftp_read_file_bytes(client, child_source, std::nullopt);
    upload_via_temp(client, child_target, pieces_of(bytes));
    return std::nullopt;
  };
  walk_remote_tree<std::string>(client, Folder{source, target}, copy_entry);
}

void sftp_copy_path(SftpClient& client, const std::string& source_path, const std::string& dest_dir) {
  const std::string_view source_folder = without_trailing_slashes(source_path);
  const std::size_t slash = source_folder.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? source_folder : source_folder.substr(slash + 1);
  if (name.empty()) throw validation_error("Caminho de origem inválido.");
  refuse_unsendable_path(source_path);
  refuse_unsendable_path(dest_dir);

  const std::string target = join_child(dest_dir, name);
  if (target == source_path) throw validation_error("Não é possível colar um item dentro dele mesmo.");
  if (stat_if_present(client, target)) throw validation_error(fmt::format("\"{}\" já existe no destino.", target));

  SftpAttributes source;
  try {
    source = client.stat(source_path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, source_path);
  }

  if (is_folder_attributes(source)) {
    const auto inside = [](std::string_view folder, std::string_view candidate) {
      if (candidate == folder) return true;
      if (folder == "/" || folder.empty()) return !candidate.empty() && candidate.front() == '/';
      return candidate.size() > folder.size() && candidate.substr(0, folder.size()) == folder &&
             candidate[folder.size()] == '/';
    };
    if (inside(source_folder, dest_dir)) throw validation_error("Não é possível colar uma pasta dentro dela mesma.");
    // Another spelling of the same folder (a link, "..", a doubled slash)
    // would make the walk copy its own output without end: compare the
    // server's canonical forms too.
    try {
      const std::string real_source = client.realpath(source_path);
      const std::string real_dest = client.realpath(dest_dir);
      if (inside(without_trailing_slashes(real_source).empty() ? "/" : without_trailing_slashes(real_source),
                 real_dest)) {
        throw validation_error("Não é possível colar uma pasta dentro dela mesma.");
      }
    } catch (const SftpError&) {
      // A destination that cannot be resolved does not exist; MKDIR reports it.
    }
    try {
      client.mkdir(target);
    } catch (const SftpError& error) {
      throw map_sftp_error(error, target);
    }
    copy_remote_dir_recursive(client, source_path, target);
    return;
  }

  const std::string bytes = sftp_read_file_bytes(client, source_path, std::nullopt);
  upload_via_temp(client, target, pieces_of(bytes));
}

std::string rename_target_path(std::string_view path, std::string_view new_name) {
  const std::string_view shortened = without_trailing_slashes(path);
  if (shortened.empty()) throw validation_error("A raiz do servidor não pode ser renomeada.");
  const std::string_view name = text::trim_white_space(new_name);
  validate_remote_name(name);
  const std::size_t slash = shortened.rfind('/');
  std::string parent;
  if (slash == std::string_view::npos) {
    parent = ".";
  } else if (slash == 0) {
    parent = "/";
  } else {
    parent = std::string(shortened.substr(0, slash));
  }
  if (parent.back() == '/') return parent + std::string(name);
  return parent + "/" + std::string(name);
}

std::string sftp_rename_path(SftpClient& client, const std::string& path, std::string_view new_name) {
  const std::string target = rename_target_path(path, new_name);
  refuse_unsendable_path(path);
  try {
    client.stat(path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
  if (target == path) return target;
  if (stat_if_present(client, target)) throw validation_error(fmt::format("\"{}\" já existe.", target));
  try {
    client.rename(path, target);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
  return target;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::RemoteTransactionWrite> {
  using Form = Record<qv::RemoteTransactionWrite, JsonForm>;
  static constexpr std::string_view name = "FileTransactionWrite";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto fields =
      std::tuple{Field{"path", &RemoteTransactionWrite::path}, Field{"content", &RemoteTransactionWrite::content},
                 Field{"expectedHash", &RemoteTransactionWrite::expected_hash},
                 Field{"allowEmptyOverwrite", &RemoteTransactionWrite::allow_empty_overwrite, kDefaulted}};
};

template <>
struct JsonForm<qv::WrittenFileInfo> {
  using Form = Record<qv::WrittenFileInfo, JsonForm>;
  static constexpr std::string_view name = "WrittenFileInfo";
  static constexpr auto fields = std::tuple{
      Field{"path", &WrittenFileInfo::path}, Field{"size", &WrittenFileInfo::size},
      Field{"modifiedAt", &WrittenFileInfo::modified_at}, Field{"contentHash", &WrittenFileInfo::content_hash}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::RemoteTransactionWrite)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::WrittenFileInfo)

}  // namespace qv::json
