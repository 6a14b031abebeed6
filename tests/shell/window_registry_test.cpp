#include "shell/window_registry.h"

#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/write.h"
#include "text/uuid.h"

namespace qv {
namespace {

TEST(WindowRegistry, MainAndWorkspaceRecords) {
  WindowRegistry registry;
  const WindowContext main = register_main_window(registry, OpenPath{"/srv/app", true});
  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.is_primary);
  EXPECT_TRUE(text::is_uuid_v4_text(main.session_id));

  const WindowContext a = new_window_context(registry, std::nullopt, "profile-1", "/var/www");
  const WindowContext b = new_window_context(registry, OpenPath{"notes.md", false}, std::nullopt, std::nullopt);
  for (const WindowContext* context : {&a, &b}) {
    EXPECT_FALSE(context->is_primary);
    ASSERT_EQ(context->label.size(), 46u);
    EXPECT_TRUE(context->label.starts_with("workspace-"));
    EXPECT_TRUE(text::is_uuid_v4_text(context->label.substr(10)));
  }
  EXPECT_NE(a.label, b.label);
  EXPECT_NE(a.session_id, b.session_id);
  EXPECT_EQ(find_window_context(registry, a.label), a);
}

TEST(WindowRegistry, JsonAlwaysHasAllSixKeys) {
  const WindowContext empty{"main", "s", true, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::write_compact(json::encode(empty)),
            R"({"label":"main","sessionId":"s","isPrimary":true,"openPath":null,"selectedProfileId":null,"remoteWorkspacePath":null})");
  const WindowContext full{"w", "s", false, OpenPath{"C:/x", false}, "p", "/r"};
  EXPECT_EQ(json::write_compact(json::encode(full)),
            R"({"label":"w","sessionId":"s","isPrimary":false,"openPath":{"path":"C:/x","isDirectory":false},"selectedProfileId":"p","remoteWorkspacePath":"/r"})");
}

TEST(WindowRegistry, InsertReplacesAndRemoveClearsHiddenList) {
  WindowRegistry registry;
  insert_window_context(registry, WindowContext{"w", "1", false, std::nullopt, std::nullopt, std::nullopt});
  insert_window_context(registry, WindowContext{"w", "2", false, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(find_window_context(registry, "w")->session_id, "2");

  registry.hidden.remember("w");
  registry.hidden.remember("other");
  EXPECT_EQ(remove_window_context(registry, "w")->session_id, "2");
  EXPECT_EQ(registry.hidden.labels(), std::vector<std::string>{"other"});
  EXPECT_FALSE(find_window_context(registry, "w"));

  // A label without a record is still cleared from the hidden list.
  EXPECT_FALSE(remove_window_context(registry, "other"));
  EXPECT_TRUE(registry.hidden.labels().empty());
}

}  // namespace
}  // namespace qv
