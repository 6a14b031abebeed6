// What a finished git process left behind, and the texts made from it. Git
// prints remote URLs in many messages, and a URL may carry a user name and a
// password or token; every git text that reaches a message, an error or a
// parsed field is masked here first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The captured result of one finished git run. A non-zero exit code is not a
// failure at this level; the caller decides.
struct CommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // Always present locally; absent over SSH when the channel closed without
  // an exit status.
  std::optional<std::int32_t> exit_code;
  // A stream produced more than its cap; the kept bytes are its first ones.
  bool truncated = false;
};

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string git_output_text(std::string_view bytes);
// The same, taking the bytes over when they are valid UTF-8 already.
std::string take_git_output_text(std::string&& bytes);

// The standard error of `output`, decoded and masked.
std::string sanitized_git_text(const CommandOutput& output);

// `text` with the user information of every URL replaced by "***"; every
// other character, whitespace included, stays as it was.
std::string sanitize_git_text(std::string_view text);

// One whitespace-free token: after the first "://", the text up to the first
// "@" that follows becomes "***". Unchanged without both.
std::string mask_url_credentials(std::string_view token);

// The lines of git's output: split at each line feed, one carriage return
// before it dropped; a final line feed ends the last line rather than
// starting an empty one.
std::vector<std::string_view> split_git_lines(std::string_view text);

// The byte length of the whitespace scalar (Unicode White_Space) starting at
// `pos`, 0 when there is none there.
std::size_t git_white_space_at(std::string_view text, std::size_t pos);

// The next field of `text` at or after `pos`: the whitespace there is
// skipped and the run of non-whitespace that follows is returned, `pos`
// left just after it. Empty once no field is left. The masking, the field
// splitter of the git parsers and the blame header all walk fields this way.
std::string_view next_git_field(std::string_view text, std::size_t& pos);

}  // namespace qv
