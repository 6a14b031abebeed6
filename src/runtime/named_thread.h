// A dedicated thread for long-lived work, owned by this handle: it carries
// the thread's full name (for logs and tests) and joins the thread when the
// handle goes, so no such thread outlives its owner. The kernel keeps at most
// 15 bytes of a name; the thread gets that much of it.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qv {

inline constexpr std::size_t kKernelThreadNameBytes = 15;

class NamedThread {
 public:
  NamedThread() = default;
  // Starts `body` on a new thread. Throws std::system_error when the system
  // refuses to start it.
  NamedThread(std::string name, std::function<void()> body);
  NamedThread(NamedThread&& other) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread() { join(); }

  const std::string& name() const { return name_; }
  // Waits for the thread to end. Called on the thread itself (its owner was
  // released by its own work), it lets the thread finish on its own instead.
  void join();

 private:
  std::string name_;
  std::thread thread_;
};

}  // namespace qv
