// Fixture repositories for the git runner tests: built with the real git,
// with fixed author, committer and dates and no system or user configuration,
// so the same steps always give the same commits.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv::test {

// Runs git in `dir` with the fixture environment; throws with git's stderr
// when it fails. Returns stdout.
std::string fixture_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& extra_env = {});

// Same, but returns the exit code and leaves failures to the caller.
int fixture_git_status(const std::filesystem::path& dir, const std::vector<std::string>& args);

// A repository created in a fresh temporary folder ("repo" inside it).
class FixtureRepo {
 public:
  // `args` go to `git init` (for example {"--object-format=sha256"}).
  explicit FixtureRepo(const std::vector<std::string>& init_args = {});

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& scratch() const { return temp_.path(); }

  std::string git(const std::vector<std::string>& args) const { return fixture_git(dir_, args); }
  void write(const std::string& relative, const std::string& content) const;
  // Writes the file, stages it and commits; returns the new HEAD.
  std::string commit(const std::string& relative, const std::string& content, const std::string& message);
  std::string head() const;

 private:
  TempDir temp_;
  std::filesystem::path dir_;
};

// Feeds `stream` to `git fast-import` in `dir`.
void fast_import(const std::filesystem::path& dir, const std::string& stream);

// A fast-import stream of `count` commits on `branch`, each adding its own
// file, with fixed dates; the first starts from `from` when given.
std::string linear_history_stream(int count, const std::string& branch = "main", const std::string& from = "");

// `text` without its trailing line breaks.
std::string trimmed(std::string text);

// The canonical form of a path (the form the local runner reports).
std::string canonical_text(const std::filesystem::path& path);

}  // namespace qv::test
