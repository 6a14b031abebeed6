#include "desktop/desktop_entry.h"

#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

std::string mime_line(const std::string& entry) {
  const std::size_t start = entry.find("\nMimeType=");
  return entry.substr(start + 1, entry.find('\n', start + 1) - start - 1);
}

TEST(DesktopEntry, RegisterListsEveryTypeAndUnregisterIsIdempotent) {
  test::TempDir dir;
  const auto apps = dir / "applications";
  EXPECT_FALSE(is_explorer_integration_registered(apps));
  register_explorer_integration(apps, "/opt/Quor valent/tervanel-osmeki");
  EXPECT_TRUE(is_explorer_integration_registered(apps));

  const std::string entry = test::read_file(apps / kDesktopEntryFileName);
  EXPECT_NE(entry.find("Exec=\"/opt/Quor valent/tervanel-osmeki\" %f\n"), std::string::npos) << entry;
  const std::string types = mime_line(entry);
  EXPECT_TRUE(types.starts_with("MimeType=inode/directory;")) << types;
  for (std::string_view extension : kExplorerFileExtensions) {
    const std::string type = std::string(mime_type_for_extension(extension)) + ";";
    EXPECT_NE(types.find(type), std::string::npos) << extension;
  }

  unregister_explorer_integration(apps);
  EXPECT_FALSE(is_explorer_integration_registered(apps));
  EXPECT_NO_THROW(unregister_explorer_integration(apps));

  // Whatever stands in the entry's place, the question has an answer.
  std::filesystem::create_directories(apps / kDesktopEntryFileName);
  EXPECT_FALSE(is_explorer_integration_registered(apps));
}

// The command line of the entry must survive the characters its format and
// the command-line quoting give a meaning to.
TEST(DesktopEntry, ExecLineEscapesSpecialCharacters) {
  const std::string entry = desktop_entry_text("/a/$b`c\"d\\e%f/app");
  EXPECT_NE(entry.find(R"(Exec="/a/\\$b\\`c\\"d\\\\e%%f/app" %f)"), std::string::npos) << entry;
  EXPECT_THROW(desktop_entry_text("/a/line\nbreak"), AppError);
  EXPECT_THROW(desktop_entry_text("/a/\xff"), AppError);
}

// The desktop matches the application's windows to the entry by their class.
TEST(DesktopEntry, NamesTheClassOfTheApplicationWindows) {
  const std::string entry = desktop_entry_text("/usr/bin/app");
  EXPECT_NE(entry.find("\nStartupWMClass=com.quorvalent.app\n"), std::string::npos) << entry;
}

TEST(DesktopEntry, CompletesOnlyAPartialEntryThatExists) {
  test::TempDir dir;
  const auto apps = dir / "applications";
  complete_partial_desktop_entry(apps, "/usr/bin/app");
  EXPECT_FALSE(std::filesystem::exists(apps / kDesktopEntryFileName));

  std::filesystem::create_directories(apps);
  test::write_file(apps / kDesktopEntryFileName, "[Desktop Entry]\nExec=/old/app %f\nMimeType=inode/directory;\n");
  EXPECT_FALSE(is_explorer_integration_registered(apps));
  complete_partial_desktop_entry(apps, "/usr/bin/app");
  EXPECT_TRUE(is_explorer_integration_registered(apps));
  EXPECT_NE(test::read_file(apps / kDesktopEntryFileName).find("Exec=\"/usr/bin/app\""), std::string::npos);
}

}  // namespace
}  // namespace qv
