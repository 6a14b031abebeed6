#include "workspace_search/file_list.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "local/fs_util.h"
#include "place/place.h"
#include "runtime/unique_fd.h"
#include "text/utf8.h"
#include "workspace_search/engine.h"
#include "workspace_search/glob.h"
#include "workspace_search/matcher.h"
#include "workspace_search/walker.h"

namespace qv {
namespace {

bool relative_path_is_hidden(std::string_view relative) {
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (end - start > 1 && relative[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

class ListVisitor : public search::WalkVisitor {
 public:
  ListVisitor(const std::string& root, const std::optional<search::GlobSet>& include,
              const std::optional<search::GlobSet>& exclude, unsigned threads)
      : root_(root), include_(include), exclude_(exclude), lists_(threads) {}

  bool error(unsigned, std::string_view, std::string_view) override { return true; }

  search::Visit file(unsigned worker, const search::WalkFile& file) override {
    const std::string name(file.name);
    std::string canonical = file.path;
    struct stat st;
    std::optional<std::uint64_t> size;
    if (file.through_link) {
      // Past a followed link the walked path may not be where the file is:
      // what the kernel opened decides whether it lies in the root.
      const UniqueFd entry(::openat(file.dir_fd, name.c_str(), O_PATH | O_CLOEXEC | (file.link ? 0 : O_NOFOLLOW)));
      if (!entry) return search::Visit::Missed;
      const auto resolved = local_detail::fd_final_path(entry.get());
      if (!resolved || ::fstat(entry.get(), &st) != 0 || !S_ISREG(st.st_mode)) return search::Visit::Missed;
      canonical = resolved->native();
      size = static_cast<std::uint64_t>(st.st_size);
    }
    if (!absolute_path_is_within(root_, canonical)) return search::Visit::Missed;
    const std::string relative = path_text(file.relative);
    if (!path_passes_globs(relative, include_, exclude_)) return search::Visit::Missed;
    if (!size) size = ::fstatat(file.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : 0;
    const bool hidden = relative_path_is_hidden(relative);
    lists_[worker].push_back(WorkspaceFileEntry{strip_verbatim_prefix(canonical), relative, *size, hidden,
                                                WorkspaceEntrySource::Local});
    return search::Visit::Found;
  }

  std::vector<WorkspaceFileEntry> take() {
    std::vector<WorkspaceFileEntry> out;
    for (auto& list : lists_) {
      out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    return out;
  }

 private:
  const std::string& root_;
  const std::optional<search::GlobSet>& include_;
  const std::optional<search::GlobSet>& exclude_;
  std::vector<std::vector<WorkspaceFileEntry>> lists_;
};

}  // namespace

std::vector<WorkspaceFileEntry> list_local_workspace_files(const std::filesystem::path& canonical_root,
                                                           const WorkspaceSearchOptions& options, unsigned threads) {
  std::error_code failure;
  const std::filesystem::path root = std::filesystem::canonical(canonical_root, failure);
  if (failure) throw internal_error(fmt::format("workspace invalido: {}", io_error_from_code(failure).text));
  const auto include = build_search_glob_set(options.include, "include");
  const auto exclude = build_search_glob_set(options.exclude, "exclude");
  search::WalkSettings settings;
  settings.hidden = options.search_hidden;
  settings.ignore_files = options.use_ignore_files;
  settings.global_ignore = options.use_ignore_files && options.use_global_ignore_files;
  settings.follow_links = options.follow_symlinks;
  settings.threads = threads ? threads : search::default_walk_threads();
  ListVisitor visitor(root.native(), include, exclude, settings.threads);
  search::walk(root, settings, visitor);
  return visitor.take();
}

}  // namespace qv
