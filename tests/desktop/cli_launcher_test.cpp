#include "desktop/cli_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "errors/app_error.h"
#include "logging/log.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct Layout {
  test::TempDir root;
  fs::path install = root / "install";
  fs::path bin = root / "home/.local/bin";
  fs::path other = root / "other";
  Layout() {
    fs::create_directories(install);
    fs::create_directories(other);
  }
  CliLocations where(std::optional<std::string> path) const { return {install, bin, std::move(path)}; }
};

TEST(CliLauncher, ImageIsTheLauncherProgram) {
  const std::string_view image = launcher_image();
  ASSERT_GT(image.size(), 4u);
  EXPECT_EQ(image.substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(image, test::read_file(QV_LAUNCHER_BINARY));
}

TEST(CliLauncher, RefreshWritesOnlyAMissingOrDifferentFile) {
  Layout layout;
  const fs::path launcher = layout.install / kLauncherFileName;
  refresh_cli_launcher_in(layout.install, "image-one");
  EXPECT_EQ(test::read_file(launcher), "image-one");
  struct stat info;
  ASSERT_EQ(::stat(launcher.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  // The same bytes: nothing is written, so the file's time stays.
  const auto before = fs::last_write_time(launcher);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  refresh_cli_launcher_in(layout.install, "image-one");
  EXPECT_EQ(fs::last_write_time(launcher), before);

  // Another byte, the image with more after it, a cut image, an empty file.
  for (const char* stale : {"image-onE", "image-one and more", "image-on", ""}) {
    test::write_file(launcher, stale);
    refresh_cli_launcher_in(layout.install, "image-one");
    EXPECT_EQ(test::read_file(launcher), "image-one") << "over \"" << stale << '"';
  }
  for (const auto& entry : fs::directory_iterator(layout.install)) {
    EXPECT_EQ(entry.path().filename(), kLauncherFileName) << "left behind: " << entry.path();
  }
}

TEST(CliLauncher, RefreshLogsALauncherItCannotWrite) {
  Layout layout;
  // A folder in the launcher's place cannot be replaced, not even by root.
  const fs::path launcher = layout.install / kLauncherFileName;
  fs::create_directories(launcher);
  test::write_file(launcher / "keep", "x");
  log::Capture capture;
  refresh_cli_launcher_in(layout.install, "image");
  const auto records = capture.with_message("não foi possível gravar o launcher quorvalent");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  ASSERT_TRUE(records[0].field("path") && records[0].field("error"));
  EXPECT_EQ(*records[0].field("path"), launcher.string());
  EXPECT_EQ(test::read_file(launcher / "keep"), "x");
  for (const auto& entry : fs::directory_iterator(layout.install)) {
    EXPECT_EQ(entry.path().filename(), kLauncherFileName) << "left behind: " << entry.path();
  }
}

TEST(CliLauncher, InstallLinksAndUninstallRemovesOnlyOurLink) {
  Layout layout;
  const auto where = layout.where(layout.other.string() + ":" + layout.bin.string());
  try {
    install_cli_command(where);
    FAIL() << "installed without a launcher";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message, "quorvalent não foi encontrado nesta instalação. Reinstale o Quorvalent.");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.bin / kLauncherFileName)));

  refresh_cli_launcher_in(layout.install, "image");
  const CliCommandStatus installed = install_cli_command(where);
  EXPECT_TRUE(installed.installed);
  EXPECT_TRUE(installed.launcher_exists);
  EXPECT_TRUE(installed.bin_dir_on_path);
  EXPECT_EQ(installed.launcher_path, (layout.install / kLauncherFileName).string());
  EXPECT_EQ(installed.conflicting_path, std::nullopt);
  EXPECT_EQ(fs::read_symlink(layout.bin / kLauncherFileName), layout.install / kLauncherFileName);
  EXPECT_TRUE(install_cli_command(where).installed) << "installing twice changes nothing";

  // Another quorvalent earlier on PATH shadows ours.
  test::write_file(layout.other / kLauncherFileName, "#!/bin/sh\n");
  EXPECT_EQ(cli_command_status(where).conflicting_path, (layout.other / kLauncherFileName).string());

  EXPECT_FALSE(uninstall_cli_command(where).installed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.bin / kLauncherFileName)));
  EXPECT_TRUE(fs::exists(layout.install / kLauncherFileName)) << "the launcher file stays";

  // A program of the user's own under that name is neither replaced nor removed.
  test::write_file(layout.bin / kLauncherFileName, "mine");
  EXPECT_THROW(install_cli_command(where), AppError);
  uninstall_cli_command(where);
  EXPECT_EQ(test::read_file(layout.bin / kLauncherFileName), "mine");
  EXPECT_EQ(cli_command_status(layout.where(layout.bin.string())).conflicting_path,
            (layout.bin / kLauncherFileName).string())
      << "a program of the user's own in the bin folder shadows the launcher";
  EXPECT_FALSE(cli_command_status(layout.where(layout.other.string())).bin_dir_on_path);
}

TEST(CliLauncher, LinkOfAMovedInstallationIsReplaced) {
  Layout layout;
  refresh_cli_launcher_in(layout.install, "image");
  fs::create_directories(layout.bin);
  fs::create_symlink(layout.root / "gone/quorvalent", layout.bin / kLauncherFileName);
  EXPECT_TRUE(install_cli_command(layout.where(std::nullopt)).installed);
}

}  // namespace
}  // namespace qv
