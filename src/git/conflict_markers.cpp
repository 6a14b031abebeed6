#include "git/conflict_markers.h"

#include <limits>

#include "errors/error_mapping.h"
#include "git/conflict_entries.h"
#include "json/declared_forms.h"
#include "text/unicode.h"

namespace qv {
namespace {

// The opening, base and closing markers take a space after their seven
// characters; the separator stands alone on its line.
std::optional<std::string_view> marker_of(std::string_view line) {
  static constexpr std::string_view kSpaced[] = {"<<<<<<< ", "||||||| ", ">>>>>>> "};
  for (const std::string_view prefix : kSpaced) {
    if (line.starts_with(prefix)) return prefix.substr(0, 7);
  }
  if (line == "=======") return line;
  return std::nullopt;
}

}  // namespace

std::optional<GitMarkerFinding> match_conflict_marker_line(std::string_view relative_path,
                                                           const text::Sha256Digest& content_digest,
                                                           std::uint64_t index, std::string_view line) {
  const std::optional<std::string_view> marker = marker_of(line);
  if (!marker) return std::nullopt;
  const std::uint64_t number = index + 1;
  std::string input;
  input.reserve(relative_path.size() + content_digest.size() + 8 + line.size());
  input.append(relative_path);
  input.append(reinterpret_cast<const char*>(content_digest.data()), content_digest.size());
  for (int shift = 0; shift < 64; shift += 8) input.push_back(static_cast<char>((number >> shift) & 0xff));
  input.append(line);
  return GitMarkerFinding{std::string(relative_path), number, std::string(*marker), text::sha256_hex(input)};
}

std::vector<GitMarkerFinding> scan_conflict_markers(std::string_view relative_path, std::string_view content) {
  std::vector<GitMarkerFinding> findings;
  const text::Sha256Digest digest = text::sha256_bytes(content);
  std::uint64_t index = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t feed = content.find('\n', start);
    std::string_view line;
    if (feed == std::string_view::npos) {
      // A last line without a line feed keeps its carriage return.
      line = content.substr(start);
      start = content.size();
    } else {
      line = content.substr(start, feed - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = feed + 1;
    }
    // Only marker-sized lines can match; the rest skip the lookup.
    if (line.size() >= 7) {
      if (auto finding = match_conflict_marker_line(relative_path, digest, index, line)) {
        findings.push_back(std::move(*finding));
      }
    }
    ++index;
  }
  return findings;
}

std::map<std::string, std::uint64_t> parse_conflict_block_counts(std::string_view output) {
  std::map<std::string, std::uint64_t> counts;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    const std::size_t nul = line.find('\0');
    if (line.empty() || nul == std::string_view::npos) continue;
    const std::string count_text = git_output_text(line.substr(nul + 1));
    std::string reason;
    const auto count =
        parse_git_decimal(text::trim_white_space(count_text), std::numeric_limits<std::uint64_t>::max(), reason);
    if (!count) throw internal_error("contagem de conflitos Git inválida: " + reason);
    counts[git_output_text(line.substr(0, nul))] = *count;
  }
  return counts;
}

std::map<std::string, std::uint64_t> count_conflict_blocks(const GitExecutor& executor,
                                                           const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::vector<std::string> args = git_args_vec({"grep", "-c", "-z", "-I", "--no-color", "-e", "^<<<<<<< ", "--"});
  args.insert(args.end(), paths.begin(), paths.end());
  const CommandOutput output = executor.run(args, kGitCommandWait);
  if (output.exit_code && *output.exit_code == 1) return {};
  git_failure_message(output, "localizar blocos de conflito");
  return parse_conflict_block_counts(output.stdout_bytes);
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitMarkerFinding> {
  using Form = Record<qv::GitMarkerFinding, JsonForm>;
  static constexpr std::string_view name = "GitMarkerFinding";
  static constexpr auto fields = std::tuple{qv::json::Field{"relativePath", &qv::GitMarkerFinding::relative_path},
                                            qv::json::Field{"line", &qv::GitMarkerFinding::line},
                                            qv::json::Field{"marker", &qv::GitMarkerFinding::marker},
                                            qv::json::Field{"fingerprint", &qv::GitMarkerFinding::fingerprint}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitMarkerFinding)

}  // namespace qv::json
