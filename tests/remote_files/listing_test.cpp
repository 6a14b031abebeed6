// The shell lines of the listing engines and the reading of their output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/app_error.h"
#include "remote_files/listing.h"

namespace qv {
namespace {

std::vector<std::string> relative_paths(const RemoteFileListing& listing) {
  std::vector<std::string> out;
  for (const auto& file : listing.files) out.push_back(file.relative_path);
  return out;
}

TEST(RemoteListCommand, LinesQuoteEveryOutsideValue) {
  WorkspaceSearchOptions defaults;
  WorkspaceSearchOptions all;
  all.search_hidden = true;
  all.use_ignore_files = false;
  all.include = {"src/**"};
  all.exclude = {"*.log"};
  const std::string probe(kRemoteRgProbeScript);
  struct Case {
    RemoteSearchEngine engine;
    const WorkspaceSearchOptions& options;
    std::string line;
  };
  for (const Case& c : {
           Case{RemoteSearchEngine::Ripgrep, defaults,
                "cd -- '/srv/it'\\''s' || exit 126; " + probe +
                    " || { printf '%s\\n' 'quorvalent: rg not found' >&2; exit 127; }; "
                    "\"$quorvalent_rg\" --files --color=never"},
           Case{RemoteSearchEngine::Ripgrep, all,
                "cd -- '/srv/it'\\''s' || exit 126; " + probe +
                    " || { printf '%s\\n' 'quorvalent: rg not found' >&2; exit 127; }; "
                    "\"$quorvalent_rg\" --files --color=never --hidden --no-ignore -g 'src/**' -g '!*.log'"},
           Case{RemoteSearchEngine::GitGrep, all, "cd -- '/srv/it'\\''s' && git ls-files -z -co --exclude-standard"},
           Case{RemoteSearchEngine::FindGrep, defaults,
                "cd -- '/srv/it'\\''s' && find . \\( -name '.git' -o -name 'node_modules' -o -name 'target' -o -name "
                "'dist' -o -name 'build' -o -name 'vendor' -o -name '.?*' \\) -prune -o -type f -print"},
           Case{RemoteSearchEngine::FindGrep, all,
                "cd -- '/srv/it'\\''s' && find . \\( -name '.git' -o -name 'node_modules' -o -name 'target' -o -name "
                "'dist' -o -name 'build' -o -name 'vendor' \\) -prune -o -type f -print"},
       }) {
    EXPECT_EQ(build_remote_list_command("/srv/it's", c.options, c.engine), c.line);
  }
}

SshExecOutput run(std::string out, std::optional<std::uint32_t> exit_code, std::string err = {},
                  bool truncated = false) {
  return SshExecOutput{std::move(out), std::move(err), exit_code, truncated};
}

TEST(RemoteListOutput, LinesBecomeEntriesInOutputOrder) {
  const RemoteFileListing listing = parse_remote_list_output(
      "/srv/app/", run("./z.txt\r\n./a/b.txt\n./.env\n\n../up.txt\n/abs.txt\nsrc/../x\n", 0),
      RemoteSearchEngine::FindGrep);
  EXPECT_TRUE(listing.complete);
  EXPECT_EQ(relative_paths(listing), (std::vector<std::string>{"z.txt", "a/b.txt", ".env"}));
  EXPECT_EQ(listing.files[1].path, "/srv/app/a/b.txt");
  EXPECT_EQ(listing.files[2], (WorkspaceFileEntry{"/srv/app/.env", ".env", 0, true, WorkspaceEntrySource::Remote}));

  const RemoteFileListing git = parse_remote_list_output(
      "/r", run(std::string("caf\xC3\xA9.txt\0line\nbreak\0", 20), 0), RemoteSearchEngine::GitGrep);
  EXPECT_EQ(relative_paths(git), (std::vector<std::string>{"caf\xC3\xA9.txt", "line\nbreak"}));
}

TEST(RemoteListOutput, RunsCutShortAreIncompleteAndFailuresAreErrors) {
  struct Case {
    const char* what;
    SshExecOutput output;
    std::size_t files;
    bool complete;
  };
  std::string over_cap;
  while (over_cap.size() <= kRemoteListOutputLimit) over_cap += "./" + std::string(97, 'x') + "\n";
  std::string many;
  for (int i = 0; i < 100'001; ++i) many += "f" + std::to_string(i) + "\n";
  const std::string exactly_max = many.substr(0, many.rfind("f100000"));
  for (const Case& c : {
           Case{"empty, exit 0", run("", 0), 0, true},
           Case{"unreadable folder", run("a\nb\n", 2, "rg: ./locked: Permission denied (os error 13)"), 2, false},
           Case{"find warning", run("./a\n", 1, "find: './locked': Permission denied"), 1, false},
           Case{"warning with exit 0", run("a\n", 0, "warning: could not open directory 'x/'"), 1, false},
           Case{"no exit status", run("a\n", std::nullopt), 1, false},
           Case{"cut inside a line", run("a\nbb\nccc", 0, "", true), 2, false},
           Case{"kept output over the cap", run(over_cap, 0), kRemoteListOutputLimit / 100, false},
           Case{"100001 lines", run(many, 0), 100'000, false},
           Case{"100000 lines", run(exactly_max, 0), 100'000, true},
       }) {
    const RemoteFileListing listing = parse_remote_list_output("/r", c.output, RemoteSearchEngine::Ripgrep);
    EXPECT_EQ(listing.files.size(), c.files) << c.what;
    EXPECT_EQ(listing.complete, c.complete) << c.what;
  }

  for (const SshExecOutput& failed : {run("", 1), run(" \n", std::nullopt, "rg: not found"), run("", 127, "x")}) {
    try {
      parse_remote_list_output("/r", failed, RemoteSearchEngine::Ripgrep);
      ADD_FAILURE() << "accepted a failed run";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::Internal);
      EXPECT_EQ(error.message, "Ocorreu um erro inesperado.") << "the server's text stays in the log";
    }
  }
}

}  // namespace
}  // namespace qv
