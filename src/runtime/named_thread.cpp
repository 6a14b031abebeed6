#include "runtime/named_thread.h"

#include <pthread.h>

#include <utility>

namespace qv {

NamedThread::NamedThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
  const std::string kernel_name = name_.substr(0, kKernelThreadNameBytes);
  // Named by the thread itself before its work, and by its creator before
  // the creator goes on: whoever looks first sees the name.
  thread_ = std::thread([kernel_name, body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
    body();
  });
  ::pthread_setname_np(thread_.native_handle(), kernel_name.c_str());
}

void start_detached_thread(std::string name, std::function<void()> body) {
  NamedThread thread(std::move(name), std::move(body));
  thread.thread_.detach();
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void NamedThread::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace qv
