#include "json/decode.h"
#include "json/json.h"
#include "lsp/catalog.h"
#include "lsp/manager.h"
#include "lsp/process_io.h"
#include "lsp/tools.h"
#include "place/handle.h"
#include "place/place.h"
#include "process_supervisor/registry.h"
#include "process_supervisor/supervisor.h"
#include "text/shell_quote.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/utf8_cut.h"
#include "workspace_trust/lease.h"

// The probe's answer; never read back.
template <>
struct qv::json::Codec<qv::LspProbeResult> : qv::json::Record<qv::LspProbeResult> {
  using T = qv::LspProbeResult;
  static constexpr std::string_view name = "LspProbeResult";
  static constexpr auto fields = std::tuple{Field{"definitionId", &T::definition_id}, Field{"available", &T::available},
                                            Field{"detail", &T::detail}, Field{"installCommand", &T::install_command}};
};

namespace qv {

std::string read_up_to(ByteReader& reader, std::size_t limit) {
  std::string out;
  char buffer[8192];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const std::size_t n = reader.read(std::span<char>(buffer, want));
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

Json to_json(const LspProbeResult& result) { return json::encode(result); }

std::optional<std::string> lsp_probe_verdict(std::string_view output) {
  const std::string decoded = text::utf8_lossy(output);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = text::trim_white_space(line);
    if (line.empty()) continue;
    const std::string first(text::truncate_utf8(line, kLspProbeDetailBytes));
    if (text::ascii_lower(first).find("not found") != std::string::npos) return std::nullopt;
    if (first.starts_with("INFO:")) return std::nullopt;
    return first;
  }
  return std::nullopt;
}

std::string lsp_probe_script(std::string_view program) { return "command -v " + text::shell_quote(program); }

LspProbeResult probe_lsp_server(LspManager& manager, const std::shared_ptr<WorkspaceTrustStore>& trust,
                                const Place& descriptor, std::string_view definition_id) {
  PlaceHandle place = open_lsp_place(manager, trust, descriptor);
  const LspServerDefinition definition = find_lsp_server_definition(definition_id);
  LspProbeResult result{definition.id, false, std::nullopt, definition.install_command};

  PlaceCommand command;
  command.program = "sh";
  command.args = {"-c", lsp_probe_script(definition.executable)};

  std::optional<DevProcessHandle> process;
  try {
    if (manager.supervisor) process.emplace(start_stdio_server_process(place, command, *manager.supervisor));
  } catch (const std::exception&) {
    // A lookup that cannot run finds nothing.
  }
  if (process) {
    process->stdin_writer.reset();
    std::string output;
    bool failed = false;
    TimeLimit deadline(process->cancel, kLspProbeWait.get(), CancelOn::TimerThread);
    try {
      output = read_up_to(*process->stdout_reader, kLspProbeReadBytes);
      if (process->stderr_reader) output += read_up_to(*process->stderr_reader, kLspProbeReadBytes);
    } catch (const std::exception&) {
      failed = true;
    }
    const bool late = deadline.finish();
    if (late || failed) {
      process->cancel.cancel();
      manager.supervisor->stop_dev_process(process->id);
      // Over SSH nobody else frees the slot.
      manager.supervisor->forget_dev_process(process->id);
    } else {
      manager.supervisor->forget_dev_process(process->id);
      if (auto detail = lsp_probe_verdict(output)) {
        result.available = true;
        result.detail = std::move(detail);
      }
    }
  }
  place.check_trust();
  return result;
}

}  // namespace qv
