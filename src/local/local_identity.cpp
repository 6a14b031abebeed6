#include "local/local_identity.h"

#include "json/decode.h"
#include "json/json.h"
#include "local/fs_util.h"
#include "text/digest.h"

namespace qv {
namespace {

// The payloads of a local terminal's output and of its end.
struct LocalTerminalData {
  std::string terminal_id;
  std::string chunk;
};

struct LocalTerminalDataForm {
  static constexpr std::string_view name = "LocalTerminalData";
  static constexpr auto fields = std::tuple{json::Field{"terminalId", &LocalTerminalData::terminal_id},
                                            json::Field{"chunk", &LocalTerminalData::chunk}};
};

struct LocalTerminalClosed {
  std::string terminal_id;
};

struct LocalTerminalClosedForm {
  static constexpr std::string_view name = "LocalTerminalClosed";
  static constexpr auto fields = std::tuple{json::Field{"terminalId", &LocalTerminalClosed::terminal_id}};
};

}  // namespace

using namespace local_detail;

LocalWorkspaceIdentity local_workspace_identity(std::string_view path) {
  OpenedPath opened;
  if (const Errno error = canonicalize_open(path, opened)) throw map_local_io_error(error, path);
  struct stat st;
  if (stat_fd(opened.fd.get(), st) != 0 || !S_ISDIR(st.st_mode)) {
    throw validation_error("O workspace Local precisa ser uma pasta.");
  }
  LocalWorkspaceIdentity identity;
  identity.canonical_path = display_local_path(opened.path);
  // Folders whose names differ in letter case, or hold a backslash, are
  // different folders here: the key is the canonical path itself.
  identity.canonical_key = identity.canonical_path;
  identity.display_name = identity.canonical_path;
  identity.workspace_id = hash_identity_parts({"local", identity.canonical_key});
  return identity;
}

std::string hash_identity_parts(const std::vector<std::string>& parts) {
  std::string input;
  for (const std::string& part : parts) {
    const std::uint64_t length = part.size();
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((length >> shift) & 0xFF));
    input += part;
  }
  return text::sha256_hex(input);
}

Json serialize_local_terminal_data(std::string_view terminal_id, std::string_view chunk) {
  return json::Record<LocalTerminalData, LocalTerminalDataForm>::encode(
      LocalTerminalData{std::string(terminal_id), std::string(chunk)});
}

Json serialize_local_terminal_closed(std::string_view terminal_id) {
  return json::Record<LocalTerminalClosed, LocalTerminalClosedForm>::encode(
      LocalTerminalClosed{std::string(terminal_id)});
}

}  // namespace qv
