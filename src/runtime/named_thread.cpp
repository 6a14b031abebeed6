#include "runtime/named_thread.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <exception>
#include <memory>
#include <system_error>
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

struct Start {
  std::function<void()> body;
  // Empty when the thread keeps the name it was born with.
  std::string own_name;
};

// Like a std::thread's, an exception that leaves the body ends the process.
extern "C" void* run_started(void* raw) noexcept {
  const std::unique_ptr<Start> start(static_cast<Start*>(raw));
  if (!start->own_name.empty()) ::prctl(PR_SET_NAME, start->own_name.c_str());
  start->body();
  return nullptr;
}

class ThreadAttributes {
 public:
  ThreadAttributes() { ::pthread_attr_init(&attributes_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  ~ThreadAttributes() { ::pthread_attr_destroy(&attributes_); }
  pthread_attr_t* get() { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

}  // namespace

NamedThread::NamedThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
  start(0, std::move(body));
}

NamedThread::NamedThread(std::string name, std::size_t stack_bytes, std::function<void()> body)
    : name_(std::move(name)) {
  start(stack_bytes, std::move(body));
}

void NamedThread::start(std::size_t stack_bytes, std::function<void()> body) {
  const std::string kernel_name = name_.substr(0, kKernelThreadNameBytes);
  ThreadAttributes attributes;
  if (stack_bytes != 0) {
    if (const int status = ::pthread_attr_setstacksize(attributes.get(), stack_bytes); status != 0) {
      throw std::system_error(status, std::generic_category(), "pthread_attr_setstacksize");
    }
  }
  // The main thread's name is the process's own, as `ps` and `pidof` show it:
  // it lends nothing, and its threads name themselves as they start.
  const bool on_main_thread = ::getpid() == ::gettid();
  auto start = std::make_unique<Start>(Start{std::move(body), on_main_thread ? kernel_name : std::string()});
  std::optional<BorrowedName> borrowed;
  if (!on_main_thread) borrowed.emplace(kernel_name);
  if (const int status = ::pthread_create(&thread_, attributes.get(), &run_started, start.get()); status != 0) {
    throw std::system_error(status, std::generic_category(), "pthread_create");
  }
  start.release();
  started_ = true;
}

void start_detached_thread(std::string name, std::function<void()> body) {
  NamedThread thread(std::move(name), std::move(body));
  ::pthread_detach(thread.thread_);
  thread.started_ = false;
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : name_(std::move(other.name_)), thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    name_ = std::move(other.name_);
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

void NamedThread::join() {
  if (!started_) return;
  started_ = false;
  if (::pthread_equal(thread_, ::pthread_self()) != 0) {
    ::pthread_detach(thread_);
  } else {
    ::pthread_join(thread_, nullptr);
  }
}

}  // namespace qv
