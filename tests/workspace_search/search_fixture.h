// Small trees on disk and a synchronous run of the local search engine that
// keeps every event it sent.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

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

// The entries of a folder in the order the file system lists them.
inline std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Renames `folder` until its parent lists it first (or last): where it
// lands in a listing is up to the file system, which orders entries by a
// hash of their names or by their age.
inline std::filesystem::path listed_at(std::filesystem::path folder, bool first) {
  const std::filesystem::path parent = folder.parent_path();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto names = listing(parent);
    if (!names.empty() && (first ? names.front() : names.back()) == folder.filename().native()) return folder;
    const std::filesystem::path renamed = parent / ("h" + std::to_string(attempt));
    std::filesystem::rename(folder, renamed);
    folder = renamed;
  }
  ADD_FAILURE() << "the file system never listed " << folder << (first ? " first" : " last");
  return folder;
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
