#include "support/open_watcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "runtime/fd_io.h"
#include "support/services.h"

namespace qv::test {

OpenWatcher::OpenWatcher(const std::string& user, const std::filesystem::path& scratch,
                         const std::vector<std::filesystem::path>& folders) {
  const std::filesystem::path program = scratch / "qv_open_watcher";
  std::error_code ec;
  std::filesystem::copy_file(QV_OPEN_WATCHER, program, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    error_ = "cannot copy the watcher: " + ec.message();
    return;
  }
  ::chmod(program.c_str(), 0755);
  open_for_watching(scratch);
  ProcessSpec spec{.program = "/usr/sbin/runuser", .args = {"-u", user, "--", program.string()}};
  for (const auto& folder : folders) spec.args.push_back(folder.string());
  spec.stdin_mode = StdinMode::Pipe;
  auto started = Process::spawn(spec);
  if (!started.ok()) {
    error_ = "cannot start the watcher";
    return;
  }
  process_.emplace(std::move(started).value());
  const std::string line = read_first_line(process_->stdout_fd());
  if (line != "ready") error_ = "the watcher did not start: " + line;
}

OpenWatcher::~OpenWatcher() {
  if (process_) process_->terminate_group(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

WatcherReport OpenWatcher::finish() {
  WatcherReport report;
  if (!process_) return report;
  process_->close_stdin();
  std::string output;
  (void)read_whole_fd(process_->stdout_fd(), output);
  process_->wait();
  process_.reset();
  std::istringstream lines(output);
  std::string word;
  std::size_t opened = 0;
  lines >> word >> report.seen >> word >> opened;
  std::string name;
  while (lines >> name) report.opened.push_back(name);
  return report;
}

void open_for_watching(const std::filesystem::path& folder) {
  ::chmod(folder.c_str(), 0755);
  for (std::filesystem::path above = folder.parent_path(); above != above.parent_path(); above = above.parent_path()) {
    struct stat info;
    if (::stat(above.c_str(), &info) == 0) ::chmod(above.c_str(), (info.st_mode & 07777) | 0111);
  }
}

void expect_watcher_opens_nothing(const std::filesystem::path& folder, const std::filesystem::path& scratch, int times,
                                  long min_seen, const std::function<void(int)>& step) {
  std::filesystem::create_directories(scratch);
  open_for_watching(folder);
  OpenWatcher watcher(kUnprivilegedUser, scratch, {folder});
  ASSERT_EQ(watcher.error(), "");
  for (int n = 0; n < times; ++n) step(n);
  const WatcherReport report = watcher.finish();
  EXPECT_GE(report.seen, min_seen);
  EXPECT_TRUE(report.opened.empty()) << report.opened.size() << " opened, the first " << report.opened.front();
}

}  // namespace qv::test
