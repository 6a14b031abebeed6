#include "git_fixture.h"

#include <stdlib.h>

#include <chrono>
#include <stdexcept>

#include "runtime/process.h"

namespace qv::test {
namespace {

// Every test process runs git against a home of its own: no user or system
// configuration can change what the fixtures or the runner under test see.
const std::filesystem::path& fixture_home() {
  static const std::filesystem::path home = [] {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("qv-git-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    return dir;
  }();
  return home;
}

// Removes the fixture home when the test process ends.
struct HomeCleanup {
  ~HomeCleanup() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                    ("qv-git-home-" + std::to_string(::getpid())),
                                ignored);
  }
} home_cleanup;

[[maybe_unused]] const bool home_ready = (fixture_home(), true);

std::map<std::string, std::string> fixture_env() {
  return {{"HOME", fixture_home().string()},
          {"GIT_CONFIG_NOSYSTEM", "1"},
          {"GIT_AUTHOR_NAME", "Fixture Author"},
          {"GIT_AUTHOR_EMAIL", "author@example.invalid"},
          {"GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z"},
          {"GIT_COMMITTER_NAME", "Fixture Committer"},
          {"GIT_COMMITTER_EMAIL", "committer@example.invalid"},
          {"GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z"},
          {"LC_ALL", "C"}};
}

ProcessOutput run_fixture_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& extra_env) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-c", "init.defaultBranch=main", "-c", "protocol.file.allow=always"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.cwd = dir;
  spec.extra_env = fixture_env();
  for (const auto& [name, value] : extra_env) spec.extra_env[name] = value;
  auto output = run_and_capture(spec, std::chrono::seconds(60));
  if (!output) throw std::runtime_error("git não pôde ser iniciado");
  return std::move(output).value();
}

}  // namespace

std::string fixture_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& extra_env) {
  ProcessOutput output = run_fixture_git(dir, args, extra_env);
  if (output.exit_code != 0) {
    std::string command = "git";
    for (const auto& arg : args) command += " " + arg;
    throw std::runtime_error(command + " falhou: " + output.stderr_bytes);
  }
  return output.stdout_bytes;
}

int fixture_git_status(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return run_fixture_git(dir, args, {}).exit_code.value_or(-1);
}

FixtureRepo::FixtureRepo(const std::vector<std::string>& init_args) : dir_(temp_.path() / "repo") {
  std::filesystem::create_directories(dir_);
  std::vector<std::string> args{"init", "-q"};
  args.insert(args.end(), init_args.begin(), init_args.end());
  fixture_git(dir_, args);
}

void FixtureRepo::write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path path = dir_ / relative;
  std::filesystem::create_directories(path.parent_path());
  write_file(path, content);
}

std::string FixtureRepo::commit(const std::string& relative, const std::string& content, const std::string& message) {
  write(relative, content);
  git({"add", "--", relative});
  git({"commit", "-q", "-m", message});
  return head();
}

std::string FixtureRepo::head() const { return trimmed(git({"rev-parse", "HEAD"})); }

void fast_import(const std::filesystem::path& dir, const std::string& stream) {
  const std::filesystem::path file = dir / ".git" / "qv-fast-import.stream";
  write_file(file, stream);
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "git fast-import --quiet < \"$1\"", "sh", file.string()};
  spec.cwd = dir;
  spec.extra_env = fixture_env();
  const auto output = run_and_capture(spec, std::chrono::seconds(120));
  std::filesystem::remove(file);
  if (!output || output->exit_code != 0) {
    throw std::runtime_error("git fast-import falhou: " + (output ? output->stderr_bytes : std::string()));
  }
}

std::string linear_history_stream(int count, const std::string& branch, const std::string& from) {
  std::string stream;
  for (int i = 1; i <= count; ++i) {
    const std::string message = "commit " + std::to_string(i) + "\n";
    const std::string content = "content " + std::to_string(i) + "\n";
    stream += "commit refs/heads/" + branch + "\nmark :" + std::to_string(i) +
              "\ncommitter Fixture <f@example.invalid> " + std::to_string(1700000000 + i) + " +0000\ndata " +
              std::to_string(message.size()) + "\n" + message;
    if (i > 1) {
      stream += "from :" + std::to_string(i - 1) + "\n";
    } else if (!from.empty()) {
      stream += "from " + from + "\n";
    }
    stream += "M 100644 inline f" + std::to_string(i) + ".txt\ndata " + std::to_string(content.size()) + "\n" +
              content + "\n";
  }
  return stream;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string canonical_text(const std::filesystem::path& path) { return std::filesystem::canonical(path).string(); }

}  // namespace qv::test
