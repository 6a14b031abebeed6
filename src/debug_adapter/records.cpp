#include "debug_adapter/records.h"

#include <algorithm>
#include <limits>

#include "debug_adapter/launch.h"
#include "json/json.h"
#include "json/members.h"
#include "text/digest.h"
#include "text/utf8_cut.h"

namespace qv {
namespace {

// A JSON integer that fits in 64 signed bits; fractions (3.0 too) do not.
std::optional<std::int64_t> read_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint32_t> read_line_number(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const std::uint64_t number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

std::optional<std::string> cut_string(const Json* value, std::size_t limit) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(text::truncate_utf8(value->get_ref<const std::string&>(), limit));
}

const Json* body_array(const Json& response, std::string_view key) {
  const Json* body = json_member(response, "body");
  if (!body) return nullptr;
  const Json* array = json_member(*body, key);
  return array && array->is_array() ? array : nullptr;
}

}  // namespace

const char* debug_status_name(DebugSessionStatus status) {
  switch (status) {
    case DebugSessionStatus::Starting:
      return "starting";
    case DebugSessionStatus::Running:
      return "running";
    case DebugSessionStatus::Paused:
      return "paused";
    case DebugSessionStatus::Terminated:
      return "terminated";
    case DebugSessionStatus::Error:
      break;
  }
  return "error";
}

Json to_json(const DebugConfigurationSummary& summary) {
  Json out = Json::object();
  out["id"] = summary.id;
  out["name"] = summary.name;
  out["adapterId"] = summary.adapter_id;
  out["program"] = summary.program;
  out["cwd"] = summary.cwd;
  out["stopOnEntry"] = summary.stop_on_entry;
  return out;
}

Json to_json(const DebugBreakpoint& breakpoint) {
  Json out = Json::object();
  out["id"] = breakpoint.id;
  out["path"] = breakpoint.path;
  out["line"] = breakpoint.line;
  // Whether an adapter accepted a line is told through the session's error.
  out["verified"] = false;
  out["message"] = nullptr;
  return out;
}

Json to_json(const DebugStackFrame& frame) {
  Json out = Json::object();
  out["id"] = frame.id;
  out["name"] = frame.name;
  out["path"] = optional_json(frame.path);
  out["line"] = frame.line;
  out["column"] = frame.column;
  return out;
}

Json to_json(const DebugVariable& variable) {
  Json out = Json::object();
  out["id"] = variable.id;
  out["parentReference"] = variable.parent_reference;
  out["name"] = variable.name;
  out["value"] = variable.value;
  out["typeName"] = optional_json(variable.type_name);
  out["variablesReference"] = variable.variables_reference;
  return out;
}

Json to_json(const DebugOutputEntry& entry) {
  Json out = Json::object();
  out["sequence"] = entry.sequence;
  out["category"] = entry.category;
  out["text"] = entry.text;
  return out;
}

template <class T>
Json array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

Json to_json(const DebugSessionSnapshot& session) {
  Json out = Json::object();
  out["sessionId"] = session.session_id;
  out["workspaceId"] = session.workspace_id;
  out["configurationId"] = session.configuration_id;
  out["name"] = session.name;
  out["adapterId"] = session.adapter_id;
  out["transport"] = session.transport;
  out["status"] = debug_status_name(session.status);
  out["stoppedReason"] = optional_json(session.stopped_reason);
  out["error"] = optional_json(session.error);
  out["activeFrameId"] = session.active_frame_id ? Json(*session.active_frame_id) : Json(nullptr);
  out["stackFrames"] = array_of(session.stack_frames);
  out["variables"] = array_of(session.variables);
  out["output"] = array_of(session.output);
  out["outputTruncated"] = session.output_truncated;
  return out;
}

Json to_json(const DebugWorkspaceSnapshot& snapshot) {
  Json out = Json::object();
  out["workspaceId"] = snapshot.workspace_id;
  out["configurations"] = array_of(snapshot.configurations);
  out["breakpoints"] = array_of(snapshot.breakpoints);
  out["sessions"] = array_of(snapshot.sessions);
  return out;
}

std::string stable_record_id(std::string_view text) {
  const text::Sha256Digest digest = text::sha256_bytes(text);
  return text::hex_lower(std::span<const std::uint8_t>(digest.data(), 16));
}

std::string breakpoint_record_id(std::string_view workspace_id, std::string_view path, std::uint32_t line) {
  std::string key;
  key.reserve(workspace_id.size() + path.size() + 12);
  key.append(workspace_id);
  key.push_back('\0');
  key.append(path);
  key.push_back('\0');
  key.append(std::to_string(line));
  return stable_record_id(key);
}

std::optional<DebugStackFrame> parse_dap_stack_frame(const Json& element) {
  const Json* id = json_member(element, "id");
  if (!id) return std::nullopt;
  const std::optional<std::int64_t> frame_id = read_i64(*id);
  if (!frame_id) return std::nullopt;
  DebugStackFrame frame;
  frame.id = *frame_id;
  frame.name = cut_string(json_member(element, "name"), kMaxDapFrameName).value_or("frame");
  if (const Json* source = json_member(element, "source"))
    frame.path = cut_string(json_member(*source, "path"), kMaxDapFramePath);
  const Json* line = json_member(element, "line");
  const Json* column = json_member(element, "column");
  frame.line = line ? read_line_number(*line).value_or(1) : 1;
  frame.column = column ? read_line_number(*column).value_or(1) : 1;
  return frame;
}

std::vector<DebugStackFrame> collect_dap_stack_frames(const Json& response) {
  std::vector<DebugStackFrame> frames;
  const Json* elements = body_array(response, "stackFrames");
  if (!elements) return frames;
  const std::size_t looked = std::min(elements->size(), kMaxDapFramesLooked);
  for (std::size_t i = 0; i < looked; ++i) {
    if (auto frame = parse_dap_stack_frame((*elements)[i])) frames.push_back(std::move(*frame));
  }
  return frames;
}

void keep_frames_inside_workspace(std::vector<DebugStackFrame>& frames, std::string_view root) {
  std::erase_if(frames,
                [&](const DebugStackFrame& frame) { return frame.path && !path_is_inside_root(root, *frame.path); });
}

DebugVariable parse_dap_variable(const Json& element, std::int64_t reference, std::size_t position) {
  DebugVariable variable;
  variable.parent_reference = reference;
  variable.name = cut_string(json_member(element, "name"), kMaxDapVariableName).value_or("variable");
  variable.id = stable_record_id(std::to_string(reference) + " " + std::to_string(position) + " " + variable.name);
  variable.value = cut_string(json_member(element, "value"), kMaxDapVariableValue).value_or("");
  variable.type_name = cut_string(json_member(element, "type"), kMaxDapVariableType);
  const Json* children = json_member(element, "variablesReference");
  variable.variables_reference = children ? read_i64(*children).value_or(0) : 0;
  return variable;
}

std::vector<DebugVariable> parse_dap_variables(std::int64_t reference, const Json& response) {
  std::vector<DebugVariable> variables;
  const Json* elements = body_array(response, "variables");
  if (!elements) return variables;
  const std::size_t looked = std::min(elements->size(), kMaxDapVariables);
  variables.reserve(looked);
  for (std::size_t i = 0; i < looked; ++i) variables.push_back(parse_dap_variable((*elements)[i], reference, i));
  return variables;
}

void store_child_variables(std::vector<DebugVariable>& held, std::int64_t reference, std::vector<DebugVariable> fresh) {
  std::erase_if(held, [&](const DebugVariable& variable) { return variable.parent_reference == reference; });
  const std::size_t room = held.size() >= kMaxDapVariables ? 0 : kMaxDapVariables - held.size();
  if (fresh.size() > room) fresh.resize(room);
  for (DebugVariable& variable : fresh) held.push_back(std::move(variable));
}

Json build_source_breakpoints(const std::vector<std::uint32_t>& lines) {
  Json out = Json::array();
  for (const std::uint32_t line : lines) out.push_back(Json{{"line", line}});
  return out;
}

}  // namespace qv
