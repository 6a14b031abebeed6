#include "report/support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "json/decode.h"
#include "json/json.h"
#include "report/bug_report.h"
#include "report/redaction.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

bool has_log_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "log") == 0;
}

}  // namespace

std::optional<std::string> read_log_excerpt(const std::filesystem::path& log_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(log_dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::filesystem::path> newest;
  struct timespec newest_time {};
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    if (!has_log_extension(path.filename().string())) continue;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) continue;
    // Only a strictly later time replaces the kept entry: among equals the first listed wins.
    const bool later = !newest || info.st_mtim.tv_sec > newest_time.tv_sec ||
                       (info.st_mtim.tv_sec == newest_time.tv_sec && info.st_mtim.tv_nsec > newest_time.tv_nsec);
    if (later) {
      newest = path;
      newest_time = info.st_mtim;
    }
  }
  if (!newest) return std::nullopt;
  UniqueFd fd(::open(newest->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  std::string bytes;
  if (read_whole_fd(fd.get(), bytes) != 0) return std::nullopt;
  const std::string_view tail =
      std::string_view(bytes).substr(bytes.size() > kLogExcerptBytes ? bytes.size() - kLogExcerptBytes : 0);
  const std::string text = text::utf8_lossy(tail);

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::size_t first = lines.size() > kLogExcerptLines ? lines.size() - kLogExcerptLines : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) joined.push_back('\n');
    joined.append(lines[i]);
  }
  std::string redacted = redact_report_text(joined);
  if (text::trim_white_space(redacted).empty()) return std::nullopt;
  return redacted;
}

std::string_view build_mode() {
#ifdef NDEBUG
  return "release";
#else
  return "debug";
#endif
}

namespace {

// The diagnostics snapshot; the agent's health and the resources come
// written by their own forms.
struct SupportDiagnostics {
  std::int64_t generated_at = 0;
  std::string app_version;
  std::string mode;
  std::string operating_system;
  std::string architecture;
  std::optional<std::string> log_excerpt;
  Json codex;
  Json resources;
};

struct SupportDiagnosticsForm {
  using D = SupportDiagnostics;
  static constexpr std::string_view name = "SupportDiagnostics";
  static constexpr auto fields = std::tuple{
      json::Field{"generatedAt", &D::generated_at},
      json::Field{"appVersion", &D::app_version},
      json::Field{"mode", &D::mode},
      json::Field{"operatingSystem", &D::operating_system},
      json::Field{"architecture", &D::architecture},
      json::Field{"logExcerpt", &D::log_excerpt},
      json::Field{"codex", &D::codex},
      json::Field{"resources", &D::resources},
  };
};

}  // namespace

Json support_diagnostics_json(std::int64_t generated_at, std::string_view app_version,
                              const std::optional<std::string>& log_excerpt, Json codex_health,
                              const ResourceUsage& resources) {
  return json::Record<SupportDiagnostics, SupportDiagnosticsForm>::encode(SupportDiagnostics{
      generated_at, std::string(app_version), std::string(build_mode()), std::string(build_operating_system()),
      std::string(build_architecture()), log_excerpt, std::move(codex_health), resource_usage_json(resources)});
}

}  // namespace qv
