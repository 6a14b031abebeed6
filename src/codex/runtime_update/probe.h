// Whether a freshly unpacked Codex program still speaks what the agent
// bridge sends: its generated request schema against the methods and
// parameters this program uses, then a live exchange (initialize, model
// list) on its standard streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "runtime/waits.h"

namespace qv {

class Process;

inline constexpr NamedWait kCodexSchemaGenerationWait{"codex.schema_generation", std::chrono::seconds(30)};
inline constexpr NamedWait kCodexLiveProbeWait{"codex.live_probe", std::chrono::seconds(45)};
inline constexpr std::uint64_t kCodexClientSchemaLimit = 4'194'304;
inline constexpr std::size_t kCodexProbeLineLimit = 2'097'152;

// Every required name of `schema` is one of `params`, and every one of
// `params` is among its properties.
bool params_schema_matches(const Json& schema, const std::vector<std::string_view>& params);

// Throws the first incompatibility found.
void check_codex_protocol_compatibility(const Json& schema);

// Runs "app-server generate-json-schema --experimental --out" with the
// program and compares its ClientRequest.json. Throws the refusal.
void generate_and_check_codex_schema(const std::filesystem::path& executable, const std::filesystem::path& probe_home);

// The exchange on a started probe process, until `deadline`. Throws the
// refusal (kind timeout when the deadline passes).
void probe_codex_runtime(Process& process, std::string_view version, std::chrono::steady_clock::time_point deadline);

// Starts the program as an app server with its home in `probe_home`, probes
// it within its wait, stops it and removes the probe home. Throws the
// refusal; after a time-out the probe home is left for the caller.
void run_codex_live_probe(const std::filesystem::path& executable, const std::filesystem::path& probe_home,
                          std::string_view version);

}  // namespace qv
