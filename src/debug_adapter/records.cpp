#include "debug_adapter/records.h"

#include <algorithm>
#include <limits>

#include "debug_adapter/launch.h"
#include "json/declared_forms.h"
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

Json to_json(const DebugConfigurationSummary& summary) { return json::encode(summary); }
Json to_json(const DebugBreakpoint& breakpoint) { return json::encode(breakpoint); }
Json to_json(const DebugStackFrame& frame) { return json::encode(frame); }
Json to_json(const DebugVariable& variable) { return json::encode(variable); }
Json to_json(const DebugOutputEntry& entry) { return json::encode(entry); }
Json to_json(const DebugSessionSnapshot& session) { return json::encode(session); }
Json to_json(const DebugWorkspaceSnapshot& snapshot) { return json::encode(snapshot); }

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

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

struct BreakpointForm;

template <>
struct JsonForm<DebugSessionStatus> {
  using Form = Enum<DebugSessionStatus, JsonForm>;
  static constexpr std::string_view name = "DebugSessionStatus";
  static constexpr std::array variants{std::pair{DebugSessionStatus::Starting, std::string_view("starting")},
                                       std::pair{DebugSessionStatus::Running, std::string_view("running")},
                                       std::pair{DebugSessionStatus::Paused, std::string_view("paused")},
                                       std::pair{DebugSessionStatus::Terminated, std::string_view("terminated")},
                                       std::pair{DebugSessionStatus::Error, std::string_view("error")}};
};

template <>
struct JsonForm<DebugConfigurationSummary> {
  using Form = Record<DebugConfigurationSummary, JsonForm>;
  using C = DebugConfigurationSummary;
  static constexpr std::string_view name = "DebugConfigurationSummary";
  static constexpr auto fields = std::tuple{
      Field{"id", &C::id},           Field{"name", &C::name}, Field{"adapterId", &C::adapter_id},
      Field{"program", &C::program}, Field{"cwd", &C::cwd},   Field{"stopOnEntry", &C::stop_on_entry},
  };
};

template <>
struct JsonForm<DebugBreakpoint> {
  using Form = BreakpointForm;
  using B = DebugBreakpoint;
  static constexpr std::string_view name = "DebugBreakpoint";
  static constexpr auto fields = std::tuple{Field{"id", &B::id}, Field{"path", &B::path}, Field{"line", &B::line}};
};

template <>
struct JsonForm<DebugStackFrame> {
  using Form = Record<DebugStackFrame, JsonForm>;
  using F = DebugStackFrame;
  static constexpr std::string_view name = "DebugStackFrame";
  static constexpr auto fields = std::tuple{Field{"id", &F::id}, Field{"name", &F::name}, Field{"path", &F::path},
                                            Field{"line", &F::line}, Field{"column", &F::column}};
};

template <>
struct JsonForm<DebugVariable> {
  using Form = Record<DebugVariable, JsonForm>;
  using V = DebugVariable;
  static constexpr std::string_view name = "DebugVariable";
  static constexpr auto fields = std::tuple{
      Field{"id", &V::id},
      Field{"parentReference", &V::parent_reference},
      Field{"name", &V::name},
      Field{"value", &V::value},
      Field{"typeName", &V::type_name},
      Field{"variablesReference", &V::variables_reference},
  };
};

template <>
struct JsonForm<DebugOutputEntry> {
  using Form = Record<DebugOutputEntry, JsonForm>;
  using O = DebugOutputEntry;
  static constexpr std::string_view name = "DebugOutputEntry";
  static constexpr auto fields =
      std::tuple{Field{"sequence", &O::sequence}, Field{"category", &O::category}, Field{"text", &O::text}};
};

template <>
struct JsonForm<DebugSessionSnapshot> {
  using Form = Record<DebugSessionSnapshot, JsonForm>;
  using S = DebugSessionSnapshot;
  static constexpr std::string_view name = "DebugSessionSnapshot";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &S::session_id},
      Field{"workspaceId", &S::workspace_id},
      Field{"configurationId", &S::configuration_id},
      Field{"name", &S::name},
      Field{"adapterId", &S::adapter_id},
      Field{"transport", &S::transport},
      Field{"status", &S::status},
      Field{"stoppedReason", &S::stopped_reason},
      Field{"error", &S::error},
      Field{"activeFrameId", &S::active_frame_id},
      Field{"stackFrames", &S::stack_frames},
      Field{"variables", &S::variables},
      Field{"output", &S::output},
      Field{"outputTruncated", &S::output_truncated},
  };
};

template <>
struct JsonForm<DebugWorkspaceSnapshot> {
  using Form = Record<DebugWorkspaceSnapshot, JsonForm>;
  using W = DebugWorkspaceSnapshot;
  static constexpr std::string_view name = "DebugWorkspaceSnapshot";
  static constexpr auto fields = std::tuple{
      Field{"workspaceId", &W::workspace_id},
      Field{"configurations", &W::configurations},
      Field{"breakpoints", &W::breakpoints},
      Field{"sessions", &W::sessions},
  };
};

// The breakpoint's fields, then "verified" (always false) and "message"
// (always null): whether an adapter accepted a line is told through the
// session's error.
struct BreakpointForm {
  using Fields = Record<DebugBreakpoint, JsonForm<DebugBreakpoint>>;
  static std::string expected() { return Fields::expected(); }
  static DebugBreakpoint decode(const Node& node) { return Fields::decode(node); }
  static Json encode(const DebugBreakpoint& breakpoint) {
    Json out = Fields::encode(breakpoint);
    detail::append_member(out, "verified", Json(false));
    detail::append_member(out, "message", Json(nullptr));
    return out;
  }
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, DebugSessionStatus)
QV_JSON_DEFINE_DECLARED(JsonForm, DebugConfigurationSummary)
QV_JSON_DEFINE_DECLARED(JsonForm, DebugBreakpoint)
QV_JSON_DEFINE_DECLARED(JsonForm, DebugStackFrame)
QV_JSON_DEFINE_DECLARED(JsonForm, DebugVariable)
QV_JSON_DEFINE_DECLARED(JsonForm, DebugOutputEntry)
QV_JSON_DEFINE_DECLARED(JsonForm, DebugSessionSnapshot)
QV_JSON_DEFINE_DECLARED(JsonForm, DebugWorkspaceSnapshot)

}  // namespace qv::json
