#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/app_error.h"
#include "git/executor.h"
#include "git/output.h"

namespace qv {
namespace {

TEST(GitOutputText, MasksUserInformationOfEveryUrlAndKeepsTheRest) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"fatal: https://user:token@host.example/repo.git", "fatal: https://***@host.example/repo.git"},
      {"ssh://git@host/x", "ssh://***@host/x"},
      {"a https://u:p@h/x\n\n   http://v@i/y  end", "a https://***@h/x\n\n   http://***@i/y  end"},
      {"tail https://u:p@h", "tail https://***@h"},
      {" \t\n  ", " \t\n  "},
      {"", ""},
      {"https://host/no-user", "https://host/no-user"},
      {"me@host:https://x", "me@host:https://x"},
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
      {"'https://u:p@h/x'", "'https://***@h/x'"},
      {"https://host/path@v2/x", "https://***@v2/x"},
      // U+00A0 separates tokens; each side is masked on its own.
      {"https://a@h\u00a0https://b@i", "https://***@h\u00a0https://***@i"},
      // A three-byte space (U+3000) between tokens and at the end stays whole.
      {"https://a@h\u3000\u3000x\u3000", "https://***@h\u3000\u3000x\u3000"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_git_text(c.input), c.expected) << c.input;
}

TEST(GitOutputText, InvalidUtf8BecomesReplacementBeforeMasking) {
  CommandOutput output;
  output.stderr_bytes = "bad \xff byte https://u:p@h/x";
  EXPECT_EQ(sanitized_git_text(output), "bad \xef\xbf\xbd byte https://***@h/x");
  EXPECT_EQ(git_output_text("\xc3("), "\xef\xbf\xbd(");
}

CommandOutput finished(std::optional<std::int32_t> code, std::string out, std::string err) {
  return CommandOutput{std::move(out), std::move(err), code, false};
}

TEST(GitRunMessages, SuccessPrefersStdoutAndFailurePrefersStderr) {
  struct Case {
    CommandOutput output;
    std::string label;
    std::string expected;  // the message, or the error message after "!"
  };
  const std::vector<Case> cases = {
      {finished(0, "", ""), "x", "Operação concluída com sucesso."},
      {finished(0, "  \n", "Switched to branch 'dev'\n"), "x", "Switched to branch 'dev'"},
      {finished(0, "  word \n", "other"), "x", "word"},
      {finished(0, "line one\nline two\n", ""), "x", "line one\nline two"},
      {finished(128, "", "fatal: bad object\n"), "criar o commit",
       "!Não foi possível criar o commit: fatal: bad object"},
      {finished(1, "", ""), "trocar de branch", "!Não foi possível trocar de branch: o Git não informou detalhes"},
      {finished(1, "from stdout\n", " \n"), "x", "!Não foi possível x: from stdout"},
      {finished(std::nullopt, "", ""), "x", "!Não foi possível x: o Git não informou detalhes"},
      {finished(128, "", "fatal: unable to access 'https://me:secret@host/r.git/'\n"), "buscar",
       "!Não foi possível buscar: fatal: unable to access 'https://***@host/r.git/'"},
      {finished(0, "pushed to https://me:secret@host/r\n", ""), "x", "pushed to https://***@host/r"},
  };
  for (const Case& c : cases) {
    if (c.expected.starts_with('!')) {
      try {
        git_operation_message(c.output, c.label);
        ADD_FAILURE() << c.expected;
      } catch (const AppError& error) {
        EXPECT_EQ(error, validation_error(c.expected.substr(1)));
      }
    } else {
      EXPECT_EQ(git_operation_message(c.output, c.label), c.expected);
    }
  }
}

// Hands out one canned output and records what it was asked.
class CannedExecutor : public GitExecutor {
 public:
  explicit CannedExecutor(CommandOutput output) : GitExecutor({}), output_(std::move(output)) {}
  CommandOutput run(const std::vector<std::string>& args, NamedWait limit) const override {
    seen_args = args;
    seen_limit = limit.name;
    if (fail) throw timeout_error();
    return output_;
  }
  CommandOutput run_capped(const std::vector<std::string>& args, NamedWait limit, std::size_t) const override {
    return run(args, limit);
  }
  CommandOutput run_streamed(const std::vector<std::string>& args, std::string_view, NamedWait limit,
                             const std::function<void(std::string_view)>& on_output) const override {
    CommandOutput output = run(args, limit);
    on_output(output.stdout_bytes);
    output.stdout_bytes.clear();
    return output;
  }
  std::size_t output_cap() const override { return 1024; }
  GitRepositoryInfo repository_info(const std::vector<std::string>&) const override { return {}; }
  std::string root() const override { return "/r"; }
  std::string join(std::string_view relative) const override { return "/r/" + std::string(relative); }
  bool rebase_in_progress() const override { return false; }
  bool folder_is_inside(std::string_view) const override { return true; }
  std::unique_ptr<GitExecutor> with_cancel(CancellationToken) const override {
    return std::make_unique<CannedExecutor>(output_);
  }

  mutable std::vector<std::string> seen_args;
  mutable std::string_view seen_limit;
  bool fail = false;

 private:
  CommandOutput output_;
};

TEST(GitRunMessages, InvocationRunsItsArgumentsAndPassesRunnerErrorsThrough) {
  CannedExecutor executor(finished(0, "done\n", ""));
  EXPECT_EQ(run_git_invocation(executor, {git_args_vec({"fetch", "--prune"}), "buscar", kGitRemoteCommandWait}),
            "done");
  EXPECT_EQ(executor.seen_args, (std::vector<std::string>{"fetch", "--prune"}));
  EXPECT_EQ(executor.seen_limit, kGitRemoteCommandWait.name);
  run_git_invocation(executor, {{"status"}, "consultar"});
  EXPECT_EQ(executor.seen_limit, kGitCommandWait.name) << "an invocation's default limit";

  executor.fail = true;
  try {
    run_git_invocation(executor, {{"fetch"}, "buscar", kGitRemoteCommandWait});
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error, timeout_error());
  }
}

TEST(GitRunMessages, LimitsAreClampedToAtMostTwoMinutes) {
  using std::chrono::milliseconds;
  EXPECT_EQ(clamp_git_limit(milliseconds(0)), milliseconds(1));
  EXPECT_EQ(clamp_git_limit(std::chrono::seconds(30)), std::chrono::seconds(30));
  EXPECT_EQ(clamp_git_limit(std::chrono::seconds(500)), std::chrono::seconds(120));
}

}  // namespace
}  // namespace qv
