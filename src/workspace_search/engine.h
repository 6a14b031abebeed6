// The find-in-files engine for a local folder: the editor buffers first,
// then every file of an ignore-aware walk, streamed to the starting window
// as started / batch / progress events and one terminal event.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "workspace_search/events.h"
#include "workspace_search/records.h"

namespace qv {

class DeferredHeapRelease;

// The shortest pause between two progress events of one search.
inline constexpr NamedWait kSearchProgressInterval{"workspace_search.progress", std::chrono::milliseconds(120)};
// Matches are sent once at least this many are pending.
inline constexpr std::size_t kSearchBatchSize = 32;
// Only this many leading bytes are looked at for a NUL byte.
inline constexpr std::size_t kBinaryProbeBytes = 8192;

inline constexpr std::string_view kLocalEngineLabel = "built-in ripgrep-compatible engine";

struct LocalSearchJob {
  SearchEventSink emit;
  std::string request_id;
  WorkspaceSearchIdentity identity;
  std::uint64_t generation = 0;
  std::filesystem::path root;  // canonical and authorised
  std::string query;
  WorkspaceSearchOptions options;
  std::vector<SearchBufferSnapshot> buffers;
  CancellationToken token;
  unsigned threads = 0;  // walk threads; 0 picks one per core (at most 12)
  // Where the memory the search freed is given back; without it, at once
  // when the search ends.
  DeferredHeapRelease* heaps = nullptr;
};

// Returns the final counters after the terminal event was sent. Throws the
// AppError of an unusable query, glob or root; no event was sent then.
WorkspaceSearchStats run_local_workspace_search(const LocalSearchJob& job);

// `path` with the `root` prefix removed (the whole path when it does not
// start with it). File names may hold "\" on this system, so it is kept.
std::string workspace_relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

std::string result_limit_message();

}  // namespace qv
