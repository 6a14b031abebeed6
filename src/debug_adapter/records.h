// What the UI sees of the debug client: one snapshot per workspace with its
// launch configurations, breakpoints and sessions, the records inside it and
// their JSON forms (fixed key order, absent values as null), the stable ids
// of breakpoints and variables, and the readers that turn an adapter's stack
// and variables responses into records, bounded whatever the adapter sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec_fwd.h"
#include "json/json_fwd.h"

namespace qv {

enum class DebugSessionStatus { Starting, Running, Paused, Terminated, Error };

inline bool debug_status_active(DebugSessionStatus status) {
  return status == DebugSessionStatus::Starting || status == DebugSessionStatus::Running ||
         status == DebugSessionStatus::Paused;
}

struct DebugConfigurationSummary {
  std::string id;
  std::string name;
  std::string adapter_id;
  std::string program;
  std::string cwd;
  bool stop_on_entry = false;
  friend bool operator==(const DebugConfigurationSummary&, const DebugConfigurationSummary&) = default;
};

struct DebugBreakpoint {
  std::string id;
  std::string path;
  std::uint32_t line = 0;
};

struct DebugStackFrame {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> path;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

struct DebugVariable {
  std::string id;
  std::int64_t parent_reference = 0;
  std::string name;
  std::string value;
  std::optional<std::string> type_name;
  std::int64_t variables_reference = 0;
};

struct DebugOutputEntry {
  std::uint64_t sequence = 0;
  std::string category;
  std::string text;
};

struct DebugSessionSnapshot {
  std::string session_id;
  std::string workspace_id;
  std::string configuration_id;
  std::string name;
  std::string adapter_id;
  // "local" or "ssh".
  std::string transport;
  DebugSessionStatus status = DebugSessionStatus::Starting;
  std::optional<std::string> stopped_reason;
  std::optional<std::string> error;
  std::optional<std::int64_t> active_frame_id;
  std::vector<DebugStackFrame> stack_frames;
  std::vector<DebugVariable> variables;
  std::vector<DebugOutputEntry> output;
  bool output_truncated = false;
};

struct DebugWorkspaceSnapshot {
  std::string workspace_id;
  std::vector<DebugConfigurationSummary> configurations;
  std::vector<DebugBreakpoint> breakpoints;
  std::vector<DebugSessionSnapshot> sessions;
};

Json to_json(const DebugConfigurationSummary& summary);
Json to_json(const DebugBreakpoint& breakpoint);
Json to_json(const DebugStackFrame& frame);
Json to_json(const DebugVariable& variable);
Json to_json(const DebugOutputEntry& entry);
Json to_json(const DebugSessionSnapshot& session);
Json to_json(const DebugWorkspaceSnapshot& snapshot);

// The first 16 bytes of the SHA-256 of the text, as 32 lowercase hex digits.
std::string stable_record_id(std::string_view text);
// The workspace id, the path and the line are joined by NUL bytes: a path may
// hold spaces, and with a blank as the joint two different pairs of
// workspace and path could give the same text and so the same id.
std::string breakpoint_record_id(std::string_view workspace_id, std::string_view path, std::uint32_t line);

inline constexpr std::size_t kMaxDapFramesLooked = 200;
inline constexpr std::size_t kMaxDapVariables = 1000;
inline constexpr std::size_t kMaxDapFrameName = 512;
inline constexpr std::size_t kMaxDapFramePath = 4096;
inline constexpr std::size_t kMaxDapVariableName = 512;
inline constexpr std::size_t kMaxDapVariableValue = 8192;
inline constexpr std::size_t kMaxDapVariableType = 256;

// One element of "stackFrames"; none without an integer "id".
std::optional<DebugStackFrame> parse_dap_stack_frame(const Json& element);
// The frames of a stackTrace response: the first 200 elements looked at.
std::vector<DebugStackFrame> collect_dap_stack_frames(const Json& response);
// Drops the frames whose source path lies outside the root; frames without a
// source stay.
void keep_frames_inside_workspace(std::vector<DebugStackFrame>& frames, std::string_view root);

DebugVariable parse_dap_variable(const Json& element, std::int64_t reference, std::size_t position);
// The variables of a variables response: the first 1,000 elements.
std::vector<DebugVariable> parse_dap_variables(std::int64_t reference, const Json& response);
// Replaces the children of `reference` in `held` by `fresh`, keeping at most
// 1,000 variables in all (the new ones beyond that are dropped).
void store_child_variables(std::vector<DebugVariable>& held, std::int64_t reference, std::vector<DebugVariable> fresh);

// The "breakpoints" array of a setBreakpoints request.
Json build_source_breakpoints(const std::vector<std::uint32_t>& lines);

}  // namespace qv

// Defined with their tables in debug_adapter/records.cpp.
template <>
struct qv::json::Codec<qv::DebugSessionStatus> : qv::json::Declared<qv::DebugSessionStatus> {};
QV_JSON_DECLARED(qv::DebugSessionStatus)
template <>
struct qv::json::Codec<qv::DebugConfigurationSummary> : qv::json::Declared<qv::DebugConfigurationSummary> {};
QV_JSON_DECLARED(qv::DebugConfigurationSummary)
template <>
struct qv::json::Codec<qv::DebugBreakpoint> : qv::json::Declared<qv::DebugBreakpoint> {};
QV_JSON_DECLARED(qv::DebugBreakpoint)
template <>
struct qv::json::Codec<qv::DebugStackFrame> : qv::json::Declared<qv::DebugStackFrame> {};
QV_JSON_DECLARED(qv::DebugStackFrame)
template <>
struct qv::json::Codec<qv::DebugVariable> : qv::json::Declared<qv::DebugVariable> {};
QV_JSON_DECLARED(qv::DebugVariable)
template <>
struct qv::json::Codec<qv::DebugOutputEntry> : qv::json::Declared<qv::DebugOutputEntry> {};
QV_JSON_DECLARED(qv::DebugOutputEntry)
template <>
struct qv::json::Codec<qv::DebugSessionSnapshot> : qv::json::Declared<qv::DebugSessionSnapshot> {};
QV_JSON_DECLARED(qv::DebugSessionSnapshot)
template <>
struct qv::json::Codec<qv::DebugWorkspaceSnapshot> : qv::json::Declared<qv::DebugWorkspaceSnapshot> {};
QV_JSON_DECLARED(qv::DebugWorkspaceSnapshot)
