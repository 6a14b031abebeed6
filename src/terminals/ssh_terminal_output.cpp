#include "terminals/ssh_terminal_output.h"

#include "json/decode.h"
#include "json/json.h"
#include "ssh/records.h"
#include "text/base64.h"
#include "text/shell_quote.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kIntroducer = "\x1b]63333;";
constexpr char kBell = '\x07';

constexpr std::string_view kMarkerFunction =
    "quorvalent() { local __qv_t=\"${1:-.}\"; local __qv_r; if ! __qv_r=$(cd -- \"$__qv_t\" 2>/dev/null && pwd -P); "
    "then printf 'quorvalent: pasta nao encontrada: %s\\n' \"$__qv_t\" >&2; return 1; fi; "
    "printf '\\033]63333;{};%s\\007' \"$(printf '%s' \"$__qv_r\" | base64 | tr -d '\\n')\"; }\n";

std::optional<std::string> marker_path(std::string_view body, std::string_view token) {
  const auto separator = body.find(';');
  if (separator == std::string_view::npos || token.empty() || body.substr(0, separator) != token) return std::nullopt;
  const std::string_view encoded = body.substr(separator + 1);
  if (encoded.empty() || encoded.size() > kMarkerPathBase64Limit) return std::nullopt;
  std::optional<std::string> path = text::base64_decode(encoded);
  if (!path || path->empty() || !text::is_valid_utf8(*path) || text::has_control_character(*path)) {
    return std::nullopt;
  }
  return path;
}

void send(const TerminalEventSink& emit, std::string_view window, std::string_view event, const Json& payload) {
  try {
    emit(window, event, payload);
  } catch (...) {
  }
}

}  // namespace

MarkerScan scan_workspace_marker(std::string& carry, std::string_view text, std::string_view token) {
  carry.append(text);
  MarkerScan scan;
  for (;;) {
    if (carry.size() > kMarkerCarryLimit) {
      scan.text += carry;
      carry.clear();
      break;
    }
    const auto start = carry.find(kIntroducer);
    if (start == std::string::npos) {
      scan.text += carry;
      carry.clear();
      break;
    }
    const auto bell = carry.find(kBell, start + kIntroducer.size());
    if (bell == std::string::npos) {
      scan.text.append(carry, 0, start);
      carry.erase(0, start);
      break;
    }
    scan.text.append(carry, 0, start);
    const std::string_view body =
        std::string_view(carry).substr(start + kIntroducer.size(), bell - start - kIntroducer.size());
    if (std::optional<std::string> path = marker_path(body, token)) scan.path = std::move(path);
    carry.erase(0, bell + 1);
  }
  return scan;
}

std::string build_workspace_marker_script(std::string_view workspace_path, std::string_view token) {
  std::string definition(kMarkerFunction);
  definition.replace(definition.find("{}"), 2, token);
  const std::string_view trimmed = text::trim_end_white_space(definition);
  std::string script = "cd " + text::shell_quote(workspace_path) + "; ";
  script += trimmed;
  script += "; printf '\\r\\033[2K'; stty echo\n";
  return script;
}

void emit_ssh_terminal_output(std::string& pending, std::string& carry, const TerminalEventSink& emit,
                              const SshTerminalOutputContext& context) {
  if (pending.empty()) return;
  const std::string decoded = text::utf8_lossy(pending);
  pending.clear();
  MarkerScan scan = scan_workspace_marker(carry, decoded, context.marker_token);
  if (scan.path) {
    send(emit, context.owner_window, kSshOpenWorkspaceEvent,
         json::encode(SshOpenWorkspaceEvent{context.session_id, context.channel_id, context.profile_id, *scan.path}));
  }
  if (!scan.text.empty()) {
    send(emit, context.owner_window, kSshDataEvent,
         json::encode(SshTerminalData{context.session_id, context.channel_id, std::move(scan.text)}));
  }
}

void flush_ssh_terminal_carry(std::string& carry, const TerminalEventSink& emit,
                              const SshTerminalOutputContext& context) {
  if (carry.empty()) return;
  std::string text = std::move(carry);
  carry.clear();
  send(emit, context.owner_window, kSshDataEvent,
       json::encode(SshTerminalData{context.session_id, context.channel_id, std::move(text)}));
}

}  // namespace qv
