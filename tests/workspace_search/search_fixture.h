// Small trees on disk and a synchronous run of the local search engine that
// keeps every event it sent.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "workspace_search/engine.h"

namespace qv::test {

inline void put(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes);
}

struct EventLog {
  std::mutex mutex;
  std::vector<WorkspaceSearchEvent> events;

  SearchEventSink sink() {
    return [this](const WorkspaceSearchEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    };
  }
  std::vector<WorkspaceSearchEventKind> kinds() {
    std::lock_guard lock(mutex);
    std::vector<WorkspaceSearchEventKind> out;
    for (const auto& event : events) out.push_back(event.kind);
    return out;
  }
  std::vector<WorkspaceSearchMatch> matches() {
    std::lock_guard lock(mutex);
    std::vector<WorkspaceSearchMatch> out;
    for (const auto& event : events) out.insert(out.end(), event.matches.begin(), event.matches.end());
    return out;
  }
  WorkspaceSearchEvent last() {
    std::lock_guard lock(mutex);
    return events.back();
  }
};

class SearchTree : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return std::filesystem::canonical(dir_.path()); }
  void file(std::string_view relative, std::string_view bytes) { put(dir_.path() / relative, bytes); }

  LocalSearchJob job(std::string query, WorkspaceSearchOptions options = {}) {
    LocalSearchJob job;
    job.emit = log_.sink();
    job.request_id = "req";
    job.identity = WorkspaceSearchIdentity{"ctx", dir_.path().string(), "q"};
    job.generation = 7;
    job.root = root();
    job.query = std::move(query);
    job.options = std::move(options);
    return job;
  }

  TempDir dir_;
  EventLog log_;
};

}  // namespace qv::test
