#include "commands/app/window_commands.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "commands/app/app_commands.h"
#include "profiles/profile_store.h"
#include "desktop_fixture.h"
#include "ssh/session_registry.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

CommandTable window_table() {
  CommandTable table;
  register_app_commands(table);
  register_window_commands(table);
  return table;
}

class WindowCommands : public test::DesktopFixture {
 protected:
  WindowCommands() : DesktopFixture(window_table()) {}

  // Dispatches and keeps the main loop running until the answer: the window
  // commands do their window work there while their task waits.
  test::Answer call(std::string command, Json args = Json::object(), std::string window = "main") {
    test::Answer answer;
    main_thread().post([&] {
      const bool handled = dispatch_invoke(app_, Invocation{command, std::move(args), std::move(window)},
                                           [&answer](bool ok, Json value) {
                                             answer = test::Answer{ok, std::move(value)};
                                             main_thread().quit();
                                           });
      if (!handled) {
        answer = test::Answer{false, Json(unknown_command_text(command))};
        main_thread().quit();
      }
    });
    main_thread().run();
    return answer;
  }

  std::vector<std::string> workspace_labels() {
    std::vector<std::string> labels;
    for (const auto& [label, context] : *app_.windows->windows.lock()) {
      if (label != "main") labels.push_back(label);
    }
    return labels;
  }
};

TEST(WindowTitle, NamesTheFolderOfAPathOrTheWholePath) {
  const struct {
    OpenPath path;
    std::string title;
  } cases[] = {
      {{"/home/u/proj/src/notes.txt", false}, "src — Quorvalent"},
      {{"/home/u/proj", true}, "proj — Quorvalent"},
      {{"/home/u/proj/", true}, "proj — Quorvalent"},
      {{"/", true}, "/ — Quorvalent"},
      {{"/notes.txt", false}, "/ — Quorvalent"},
      {{"/home/u/..", true}, "/home/u/.. — Quorvalent"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_window_title(c.path), c.title) << c.path.path;
}

TEST(WindowPlacement, OffsetStopsAtTheLargestCoordinate) {
  EXPECT_EQ(placement_offset({100, -50}), std::pair(132, -18));
  EXPECT_EQ(placement_offset({INT_MAX - 10, INT_MAX}), std::pair(INT_MAX, INT_MAX));
}

TEST_F(WindowCommands, LocalPathWindowOpensBesideTheCallerWithItsRecord) {
  const fs::path folder = dir_ / "meu projeto";
  fs::create_directories(folder);
  test::write_file(folder / "a.txt", "x");
  host_.set_window_position("main", 100, 200);

  for (const auto& [path, is_directory] : {std::pair{folder, true}, std::pair{folder / "a.txt", false}}) {
    const auto answer = call("open_local_path_window", {{"path", path.string()}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null());
  }
  const auto labels = workspace_labels();
  ASSERT_EQ(labels.size(), 2u);
  for (const std::string& label : labels) {
    const auto context = find_window_context(*app_.windows, label);
    ASSERT_TRUE(context && context->open_path);
    const auto spec = host_.window_spec(label);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->title, "meu projeto — Quorvalent");
    EXPECT_EQ(spec->width, 1280);
    EXPECT_EQ(spec->height, 800);
    EXPECT_EQ(spec->min_width, 760);
    EXPECT_EQ(spec->min_height, 640);
    EXPECT_EQ(host_.window_outer_position(label), std::pair(132, 232));
    const auto bootstrap = call("window_bootstrap", Json::object(), label);
    ASSERT_TRUE(bootstrap.ok);
    EXPECT_EQ(bootstrap.value["openPath"]["path"], context->open_path->path);
    EXPECT_EQ(fs::path(context->open_path->path), fs::canonical(context->open_path->is_directory ? folder : folder / "a.txt"));
  }
  EXPECT_TRUE(host_.window_state(labels.back())->focused || host_.window_state(labels.front())->focused);
}

TEST_F(WindowCommands, RefusedPathsOpenNothing) {
  const struct {
    std::string path;
    std::string kind;
  } cases[] = {
      {(dir_ / "não existe").string(), "not_found"},
      {std::string(32768, 'a'), "validation"},
      {std::string("/tmp/a\0b", 8), "validation"},
  };
  for (const auto& c : cases) {
    const auto answer = call("open_local_path_window", {{"path", c.path}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.value("kind", std::string()), c.kind) << answer.value.dump();
  }
  EXPECT_TRUE(workspace_labels().empty());
  EXPECT_EQ(host_.window_labels(), std::vector<std::string>{"main"});
}

TEST_F(WindowCommands, WindowThatCannotBeBuiltLeavesNoRecord) {
  host_.set_create_failure("sem recursos");
  const auto answer = call("open_local_path_window", {{"path", dir_.path().string()}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["kind"], "internal");
  EXPECT_TRUE(workspace_labels().empty());

  const auto profile = call("open_profile_window", {{"profileId", "sem-perfil"}});
  EXPECT_FALSE(profile.ok);
  EXPECT_EQ(profile.value["kind"], "not_found");
  EXPECT_TRUE(workspace_labels().empty());
}

// Sessions stand in the registry as a connect would leave them; the window
// work needs no live connection.
class RemoteWorkspaceWindow : public WindowCommands {
 protected:
  void SetUp() override {
    WindowCommands::SetUp();
    ProfileInput input;
    input.name = "Servidor de produção";
    input.host = "srv.example";
    input.username = "deploy";
    input.auth_method = AuthMethod::Password;
    profile_id_ = app_.state->get<ProfileStore>()->new_profile_record(input, false).id;
    add_session("s-main", "main", profile_id_);
    add_session("s-other", "workspace-other", profile_id_);
    host_.set_window_position("main", 10, 20);
  }
  void add_session(const std::string& id, const std::string& window, const std::string& profile) {
    SshSessionEntry entry;
    entry.owner_window = window;
    entry.profile_id = profile;
    app_.state->get<SshSessionRegistry>()->sessions->write(
        [&](auto& entries) { entries.emplace(id, std::move(entry)); });
  }
  std::string profile_id_;
};

TEST_F(RemoteWorkspaceWindow, RefusesForeignSessionsAndBadPathsWithoutOpening) {
  const std::string invalid = "O servidor retornou um caminho de workspace inválido.";
  const struct {
    std::string session;
    std::string path;
    std::string kind;
    std::string message;
  } cases[] = {
      {"s-none", "/srv", "not_found", ""},
      {"s-other", "/srv", "permission_denied", ""},
      {"s-main", "", "validation", invalid},
      {"s-main", "srv/app", "validation", invalid},
      {"s-main", std::string("/srv\0x", 6), "validation", invalid},
      {"s-main", "/" + std::string(4096, 'a'), "validation", invalid},
  };
  for (const auto& c : cases) {
    const auto answer = call("open_remote_workspace_window", {{"sessionId", c.session}, {"path", c.path}});
    ASSERT_FALSE(answer.ok) << c.session << " " << c.path.size();
    EXPECT_EQ(answer.value["kind"], c.kind) << answer.value.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(answer.value["message"], c.message);
      EXPECT_TRUE(answer.value["suggestion"].is_null());
    }
  }
  EXPECT_TRUE(workspace_labels().empty());
  EXPECT_EQ(host_.window_labels(), std::vector<std::string>{"main"});
}

TEST_F(RemoteWorkspaceWindow, OpensTitledAfterTheProfileWithThePathUnchanged) {
  const std::string longest = "/" + std::string(4095, 'a');
  for (const std::string& path : {std::string("/"), std::string("/srv/app/../www/"), longest}) {
    const auto answer = call("open_remote_workspace_window", {{"sessionId", "s-main"}, {"path", path}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null());
  }
  const auto labels = workspace_labels();
  ASSERT_EQ(labels.size(), 3u);
  std::set<std::string> paths;
  for (const std::string& label : labels) {
    const auto context = find_window_context(*app_.windows, label);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->selected_profile_id, profile_id_);
    EXPECT_FALSE(context->open_path);
    ASSERT_TRUE(context->remote_workspace_path);
    paths.insert(*context->remote_workspace_path);
    EXPECT_EQ(host_.window_spec(label)->title, "Servidor de produção — Quorvalent");
    EXPECT_EQ(host_.window_outer_position(label), std::pair(42, 52));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/", "/srv/app/../www/", longest}));
}

TEST_F(RemoteWorkspaceWindow, ProfileWindowCarriesOnlyTheProfile) {
  const auto answer = call("open_profile_window", {{"profileId", profile_id_}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const auto labels = workspace_labels();
  ASSERT_EQ(labels.size(), 1u);
  const auto context = find_window_context(*app_.windows, labels[0]);
  EXPECT_EQ(context->selected_profile_id, profile_id_);
  EXPECT_FALSE(context->open_path);
  EXPECT_FALSE(context->remote_workspace_path);
  EXPECT_EQ(host_.window_spec(labels[0])->title, "Servidor de produção — Quorvalent");
  EXPECT_EQ(host_.window_outer_position(labels[0]), std::pair(42, 52));
  EXPECT_TRUE(host_.window_state(labels[0])->focused);
}

TEST_F(WindowCommands, SecondLaunchOpensItsPathOrNothing) {
  on_main([&] {
    open_cli_requested_window(app_, {"tervanel-osmeki", "--reset-colors", (dir_ / "missing").string()}, "/");
  });
  EXPECT_TRUE(workspace_labels().empty());
  on_main([&] { open_cli_requested_window(app_, {"tervanel-osmeki", "-x", dir_.path().string()}, "/"); });
  const auto labels = workspace_labels();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(find_window_context(*app_.windows, labels[0])->open_path, (OpenPath{dir_.path().string(), true}));
}

TEST_F(WindowCommands, StartupPathIsHandedOutOnce) {
  app_.pending_open_path = std::make_shared<PendingOpenPath>(OpenPath{"/srv/x", true});
  const auto first = call("take_startup_open_path");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.value, (Json{{"path", "/srv/x"}, {"isDirectory", true}}));
  EXPECT_TRUE(call("take_startup_open_path").value.is_null());
}

}  // namespace
}  // namespace qv
