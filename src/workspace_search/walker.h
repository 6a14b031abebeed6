// An ignore-aware, multi-threaded walk of a folder tree: git ignore rules
// (".gitignore", ".ignore", "info/exclude", the folders above the root and
// the user's global excludes file), hidden entries, optional link following
// with a guard against link loops.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qv::search {

struct WalkSettings {
  bool hidden = false;        // take entries whose name begins with "."
  bool ignore_files = true;   // honour ignore files here and above the root
  bool global_ignore = true;  // also the global excludes file (with ignore_files only)
  bool follow_links = false;
  unsigned threads = 1;
};

struct WalkFile {
  int dir_fd;               // the open folder that holds the file
  std::string_view name;    // the file's name in that folder
  const std::string& path;  // the full path as walked
  std::string_view relative;  // path below the root, "/"-separated
  bool through_link;        // a followed link lies on the way: the path may not be canonical
  bool link;                // the entry itself is a followed link (else open it without following)
};

// What a visitor made of a file.
enum class Visit : unsigned char {
  Stop,    // the walk ends
  Missed,  // not what the visitor looks for
  Found,   // what it looks for: the walk keeps its thread where this file lay
};

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Called on the walk's threads, concurrently; `worker` numbers the thread
  // from 0.
  virtual Visit file(unsigned worker, const WalkFile& file) = 0;
  // An entry the walk could not handle: an unreadable folder, a broken
  // link, a link loop, an ignore file with lines that do not parse.
  virtual bool error(unsigned worker, std::string_view path, std::string_view message) = 0;
  // Polled before every folder and entry; true stops the walk.
  virtual bool should_stop() { return false; }
  // Whether the visitor still wants its first finds early: while it does, a
  // thread whose files are missed for a while moves elsewhere in the tree;
  // after that, threads stay where they are.
  virtual bool seeking() { return true; }
  // Called on each of the walk's threads as the last thing it does for the
  // walk.
  virtual void finished(unsigned worker) {}
};

// Regular files only are reported (links to files too when links are
// followed); folders are entered, everything else is passed over. The order
// of the entries is not defined: each thread goes on where its files were
// found and leaves a part of the tree where they were not (walker.cpp).
// Returns when every thread has finished.
void walk(const std::filesystem::path& root, const WalkSettings& settings, WalkVisitor& visitor);

class Walk;

// The same walk in two parts, for a caller whose own thread is free while
// the walk's threads start: `prepare` reads the ignore files above the root
// and the global excludes file and hands the root to the threads, which wait
// for it; `run` runs the threads. Starting a thread takes a while, and its
// helpers start from it, so the reading done meanwhile is time the first
// files no longer wait for.
class TreeWalk {
 public:
  TreeWalk(const std::filesystem::path& root, const WalkSettings& settings, WalkVisitor& visitor);
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;
  ~TreeWalk();

  // Once, on any thread, before or while `run` runs. When it throws, the
  // walk finds nothing and `run` returns.
  void prepare();
  // The walk's threads, the calling one among them; returns when every
  // thread has finished.
  void run();

 private:
  std::unique_ptr<Walk> walk_;
};

// Worker threads for a walk on this machine.
unsigned default_walk_threads();

}  // namespace qv::search
