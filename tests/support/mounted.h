// A file system a test mounts (as root), taken away again however the test
// ends: a tmpfs with the given options, or a bind mount of another folder.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace qv::test {

class Mounted {
 public:
  static Mounted tmpfs(const std::filesystem::path& at, const std::string& options) {
    return Mounted(at, ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0);
  }
  static Mounted bind(const std::filesystem::path& source, const std::filesystem::path& at) {
    return Mounted(at, ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0);
  }
  Mounted(Mounted&& other) noexcept : at_(std::move(other.at_)), done_(other.done_) { other.done_ = false; }
  Mounted& operator=(Mounted&&) = delete;
  ~Mounted() {
    if (done_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // Whether the mount was made (errno tells why not).
  bool done() const { return done_; }

 private:
  Mounted(std::filesystem::path at, bool done) : at_(std::move(at)), done_(done) {}
  std::filesystem::path at_;
  bool done_;
};

}  // namespace qv::test
