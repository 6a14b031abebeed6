#include "runtime/named_thread.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <utility>

namespace qv {

namespace {

// A new thread starts with its creator's name. The creator wears the new
// thread's name while it starts it, so the thread has its name from its
// first instant; naming it afterwards from outside would cost a write
// through /proc on every start, on the creator's time.
class BorrowedName {
 public:
  explicit BorrowedName(const std::string& name) {
    if (::prctl(PR_GET_NAME, own_) != 0) return;
    own_[sizeof own_ - 1] = 0;
    if (name == own_) return;
    restore_ = ::prctl(PR_SET_NAME, name.c_str()) == 0;
  }
  BorrowedName(const BorrowedName&) = delete;
  BorrowedName& operator=(const BorrowedName&) = delete;
  ~BorrowedName() {
    if (restore_) ::prctl(PR_SET_NAME, own_);
  }

 private:
  char own_[kKernelThreadNameBytes + 1] = {};
  bool restore_ = false;
};

}  // namespace

NamedThread::NamedThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
  const std::string kernel_name = name_.substr(0, kKernelThreadNameBytes);
  // The main thread's name is the process's own, as `ps` and `pidof` show it:
  // it lends nothing, and its threads name themselves as they start.
  if (::getpid() == ::gettid()) {
    thread_ = std::thread([kernel_name, body = std::move(body)] {
      ::prctl(PR_SET_NAME, kernel_name.c_str());
      body();
    });
    return;
  }
  const BorrowedName borrowed(kernel_name);
  thread_ = std::thread(std::move(body));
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
