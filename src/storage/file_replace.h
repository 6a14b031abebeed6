// Replacing a file the user chose (an export, say) the way an editor saves.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "errors/app_error.h"

namespace qv {

// Puts `bytes` in place of the file at `path`. A link there is followed, so
// the link stays and its target gets the content. The content goes first to
// a new file beside the target (created exclusively, never through a link),
// is synced, and then takes the target's place in one rename, after which the
// folder is synced: a failure leaves the old content as it was and no
// temporary file behind. A replaced file keeps its permission bits (and its
// owner where this process may give it); a new one gets 0666 less the umask.
// Something other than a regular file at the target is refused with
// `not_regular(target)`. Throws AppError.
// A store's own file: replaces `path` with `bytes` by one rename of `temp`
// over it, so the old file stays whole until the new one takes its place:
// a leftover `temp` is removed, `temp` made anew (a WorkingFile), written and
// flushed, renamed, and the folder flushed. A replaced file keeps its
// permission bits; a new one is readable by its owner only. A failure leaves
// `path` as it was and no `temp` behind. Throws AppError.
void replace_file_by_rename(const std::filesystem::path& path, const std::filesystem::path& temp,
                            std::string_view bytes);

void replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                           const std::function<AppError(const std::filesystem::path& target)>& not_regular);

}  // namespace qv
