// A dedicated thread for long-lived work, owned by this handle: it carries
// the thread's full name (for logs and tests) and joins the thread when the
// handle goes, so no such thread outlives its owner. The kernel keeps at most
// 15 bytes of a name; the thread gets that much of it.
#pragma once

#include <pthread.h>

#include <cstddef>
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
  // The same on a stack of `stack_bytes` instead of the system's default
  // size, for work that recurses deeply.
  NamedThread(std::string name, std::size_t stack_bytes, std::function<void()> body);
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread() { join(); }

  const std::string& name() const { return name_; }
  // True while a thread was started and not yet joined.
  bool joinable() const { return started_; }
  // True on the thread itself.
  bool is_this_thread() const { return started_ && ::pthread_equal(thread_, ::pthread_self()) != 0; }
  // Waits for the thread to end. Called on the thread itself (its owner was
  // released by its own work), it lets the thread finish on its own instead.
  void join();

 private:
  friend void start_detached_thread(std::string name, std::function<void()> body);

  void start(std::size_t stack_bytes, std::function<void()> body);

  std::string name_;
  pthread_t thread_{};
  bool started_ = false;
};

// Starts `body` on a named thread that owns itself, for work that ends by
// itself and that nobody joins (what it needs, it holds). Throws
// std::system_error when the system refuses to start it.
void start_detached_thread(std::string name, std::function<void()> body);

}  // namespace qv
