// The output of an interactive SSH terminal as the UI sees it: each flush of
// the pump's pending bytes is decoded, workspace markers are taken out, and
// the rest goes out as "ssh://data". A workspace marker is how the remote
// shell asks to open a folder as a workspace: the `quorvalent` shell function
// that the first input of every terminal defines prints one, tagged with a
// token that belongs to that terminal alone; only markers carrying it count.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "terminals/local_terminal.h"

namespace qv {

inline constexpr std::size_t kMarkerCarryLimit = 8192;
inline constexpr std::size_t kMarkerPathBase64Limit = 4096;

struct SshTerminalOutputContext {
  std::string owner_window;
  std::string session_id;
  std::string channel_id;
  std::string profile_id;
  std::string marker_token;
};

struct MarkerScan {
  std::string text;
  std::optional<std::string> path;
};

// Appends `text` to `carry` and returns the text to show, every complete
// marker removed, and the path of the last valid one. At most one incomplete
// marker stays in `carry`.
MarkerScan scan_workspace_marker(std::string& carry, std::string_view text, std::string_view token);

// The first input of a new terminal: enter the workspace folder (quoted),
// define the marker function, clear the line, switch echo back on.
std::string build_workspace_marker_script(std::string_view workspace_path, std::string_view token);

// One flush: empties `pending`; sends "ssh://open-workspace" (when a valid
// marker was found) and then "ssh://data" (when text remains) to the owner.
void emit_ssh_terminal_output(std::string& pending, std::string& carry, const TerminalEventSink& emit,
                              const SshTerminalOutputContext& context);

// At the channel's end: text still held back as a possible marker is shown
// rather than lost.
void flush_ssh_terminal_carry(std::string& carry, const TerminalEventSink& emit,
                              const SshTerminalOutputContext& context);

}  // namespace qv
