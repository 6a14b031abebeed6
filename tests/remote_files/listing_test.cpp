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
                    "\"$quorvalent_rg\" --files --null --color=never"},
           Case{RemoteSearchEngine::Ripgrep, all,
                "cd -- '/srv/it'\\''s' || exit 126; " + probe +
                    " || { printf '%s\\n' 'quorvalent: rg not found' >&2; exit 127; }; "
                    "\"$quorvalent_rg\" --files --null --color=never --hidden --no-ignore -g 'src/**' -g '!*.log'"},
           Case{RemoteSearchEngine::GitGrep, all, "cd -- '/srv/it'\\''s' && git ls-files -z -co --exclude-standard"},
           Case{RemoteSearchEngine::FindGrep, defaults,
                "cd -- '/srv/it'\\''s' && find . \\( -name '.git' -o -name 'node_modules' -o -name 'target' -o -name "
                "'dist' -o -name 'build' -o -name 'vendor' -o -name '.?*' \\) -prune -o -type f -print0"},
           Case{RemoteSearchEngine::FindGrep, all,
                "cd -- '/srv/it'\\''s' && find . \\( -name '.git' -o -name 'node_modules' -o -name 'target' -o -name "
                "'dist' -o -name 'build' -o -name 'vendor' \\) -prune -o -type f -print0"},
       }) {
    EXPECT_EQ(build_remote_list_command("/srv/it's", c.options, c.engine), c.line);
  }
}

SshExecOutput run(std::string out, std::optional<std::uint32_t> exit_code, std::string err = {},
                  bool truncated = false) {
  return SshExecOutput{std::move(out), std::move(err), exit_code, truncated};
}

TEST(RemoteListOutput, NamesBecomeEntriesInOutputOrder) {
  using namespace std::string_literals;
  const RemoteFileListing listing = parse_remote_list_output(
      "/srv/app/", run("./z.txt\0./a/b.txt\0./.env\0\0../up.txt\0/abs.txt\0src/../x\0"s, 0));
  EXPECT_TRUE(listing.complete);
  EXPECT_EQ(relative_paths(listing), (std::vector<std::string>{"z.txt", "a/b.txt", ".env"}));
  EXPECT_EQ(listing.files[1].path, "/srv/app/a/b.txt");
  EXPECT_EQ(listing.files[2], (WorkspaceFileEntry{"/srv/app/.env", ".env", 0, true, WorkspaceEntrySource::Remote}));

  // Every byte but NUL belongs to a name on the server, line breaks,
  // colons, backslashes and a final carriage return included.
  const RemoteFileListing odd = parse_remote_list_output(
      "/r", run("./caf\xC3\xA9.txt\0./line\nbreak\0colon:1:fake.txt\0back\\slash.txt\0cr\r\0"s, 0));
  EXPECT_EQ(relative_paths(odd), (std::vector<std::string>{"caf\xC3\xA9.txt", "line\nbreak", "colon:1:fake.txt",
                                                           "back\\slash.txt", "cr\r"}));
  EXPECT_EQ(odd.files[3].path, "/r/back\\slash.txt");
}

TEST(RemoteListOutput, RunsCutShortAreIncompleteAndFailuresAreErrors) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    SshExecOutput output;
    std::size_t files;
    bool complete;
  };
  std::string over_cap;
  while (over_cap.size() <= kRemoteListOutputLimit) over_cap += "./" + std::string(97, 'x') + '\0';
  std::string many;
  for (int i = 0; i < 100'001; ++i) many += "f" + std::to_string(i) + '\0';
  const std::string exactly_max = many.substr(0, many.rfind("f100000"));
  for (const Case& c : {
           Case{"empty, exit 0", run("", 0), 0, true},
           Case{"unreadable folder", run("a\0b\0"s, 2, "rg: ./locked: Permission denied (os error 13)"), 2, false},
           Case{"find warning", run("./a\0"s, 1, "find: './locked': Permission denied"), 1, false},
           Case{"warning with exit 0", run("a\0"s, 0, "warning: could not open directory 'x/'"), 1, false},
           Case{"no exit status", run("a\0"s, std::nullopt), 1, false},
           Case{"cut inside a name", run("a\0bb\0ccc"s, 0, "", true), 2, false},
           Case{"kept output over the cap", run(over_cap, 0), kRemoteListOutputLimit / 100, false},
           Case{"100001 names", run(many, 0), 100'000, false},
           Case{"100000 names", run(exactly_max, 0), 100'000, true},
       }) {
    const RemoteFileListing listing = parse_remote_list_output("/r", c.output);
    EXPECT_EQ(listing.files.size(), c.files) << c.what;
    EXPECT_EQ(listing.complete, c.complete) << c.what;
  }

  for (const SshExecOutput& failed : {run("", 1), run(" \n", std::nullopt, "rg: not found"), run("", 127, "x")}) {
    try {
      parse_remote_list_output("/r", failed);
      ADD_FAILURE() << "accepted a failed run";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::Internal);
      EXPECT_EQ(error.message, "Ocorreu um erro inesperado.") << "the server's text stays in the log";
    }
  }
}

}  // namespace
}  // namespace qv
