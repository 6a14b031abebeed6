#include "git/local_refs.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace qv {
namespace {

namespace fs = std::filesystem;

// A packed-refs file beyond this is not read for a guess.
constexpr std::uintmax_t kMaxPackedRefsBytes = 1 << 20;
// Symbolic refs followed at most (git itself stops at five).
constexpr int kMaxSymbolicDepth = 5;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (const char c : text) {
    if (!is_hex(c)) return false;
  }
  return true;
}

std::string lower_hex(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A plain name of a ref below refs/: no expression, no climbing out.
bool is_plain_ref_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) return false;
  if (name.find("/.") != std::string_view::npos || name.ends_with(".lock")) return false;
  for (const char c : name) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                       c == '_' || c == '.' || c == '/';
    if (!plain) return false;
  }
  return true;
}

std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

class RefFiles {
 public:
  explicit RefFiles(fs::path git_dir) : git_dir_(std::move(git_dir)) {}

  bool exists(const std::string& name) {
    std::error_code error;
    return fs::exists(git_dir_ / name, error) || packed(name).has_value();
  }

  std::optional<std::string> resolve(const std::string& name, int depth = 0) {
    if (depth > kMaxSymbolicDepth) return std::nullopt;
    if (const std::optional<std::string> loose = read_small_file(git_dir_ / name, 4096)) {
      const std::string_view line = first_line(*loose);
      if (line.starts_with("ref: ")) {
        const std::string target(line.substr(5));
        if (!target.starts_with("refs/") || !is_plain_ref_name(target)) return std::nullopt;
        return resolve(target, depth + 1);
      }
      if (!is_object_id(line)) return std::nullopt;
      return lower_hex(line);
    }
    return packed(name);
  }

 private:
  std::optional<std::string> packed(const std::string& name) {
    if (!packed_loaded_) {
      packed_loaded_ = true;
      packed_ = read_small_file(git_dir_ / "packed-refs", kMaxPackedRefsBytes);
    }
    if (!packed_) return std::nullopt;
    const std::string_view text = *packed_;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(start, end - start);
      start = end + 1;
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos || line.substr(space + 1) != name) continue;
      const std::string_view id = line.substr(0, space);
      return is_object_id(id) ? std::optional<std::string>(lower_hex(id)) : std::nullopt;
    }
    return std::nullopt;
  }

  fs::path git_dir_;
  bool packed_loaded_ = false;
  std::optional<std::string> packed_;
};

// Whether nothing lies at `path`: false when something does, or when the
// look itself fails for another reason.
bool surely_missing(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::not_found;
}

}  // namespace

std::optional<fs::path> own_git_folder(const fs::path& folder) {
  const fs::path git_dir = folder / ".git";
  std::error_code error;
  const fs::file_status status = fs::symlink_status(git_dir, error);
  if (error || !fs::is_directory(status)) return std::nullopt;
  if (!surely_missing(git_dir / "commondir")) return std::nullopt;
  return git_dir;
}

bool local_ref_surely_absent(const fs::path& git_dir, std::string_view name) {
  if (!is_plain_ref_name(name) || name.find('/') != std::string_view::npos) return false;
  // A repository whose refs live in another store keeps them out of sight.
  if (!surely_missing(git_dir / "reftable")) return false;
  const std::string plain(name);
  const std::string candidates[] = {plain,
                                    "refs/" + plain,
                                    "refs/tags/" + plain,
                                    "refs/heads/" + plain,
                                    "refs/remotes/" + plain,
                                    "refs/remotes/" + plain + "/HEAD"};
  for (const std::string& candidate : candidates) {
    if (!surely_missing(git_dir / candidate)) return false;
  }
  const fs::path packed_path = git_dir / "packed-refs";
  if (surely_missing(packed_path)) return true;
  const std::optional<std::string> packed = read_small_file(packed_path, kMaxPackedRefsBytes);
  if (!packed) return false;
  const std::string_view text = *packed;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view ref = line.substr(space + 1);
    for (const std::string& candidate : candidates) {
      if (ref == candidate) return false;
    }
  }
  return true;
}

std::optional<std::string> guess_local_commit(const fs::path& git_dir, std::string_view revision) {
  if (is_object_id(revision)) return lower_hex(revision);
  RefFiles refs(git_dir);
  if (revision == "HEAD") return refs.resolve("HEAD");
  if (!is_plain_ref_name(revision)) return std::nullopt;
  // git's own order: the name itself, under refs/, a tag, then a branch.
  const std::string name(revision);
  if (refs.exists(name) || refs.exists("refs/" + name) || refs.exists("refs/tags/" + name)) return std::nullopt;
  return refs.resolve("refs/heads/" + name);
}

}  // namespace qv
