// A shared library opened on its first use instead of at start-up.
//
// Libraries that only some features need (the database clients, libcurl,
// libarchive) are not linked: the program defines each function it calls
// from them under the library's own name, and that definition forwards to
// the real one, found once with dlopen/dlsym. Start-up then neither loads
// them nor relocates them and everything they pull in. The callers keep
// calling the library's API as declared in its own headers.
//
// Every function a program needs from a library is resolved together on the
// first call, so a library that is too old fails there, whole, with the name
// of what it lacks, and never half-way through an operation.
//
// The loaded state lives beside the forwarding definitions, one object per
// library: like the dynamic loader's own state, it belongs to the process.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <stdexcept>

namespace qv::platform {

// The library cannot be opened, or lacks a function the program calls.
class LibraryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LazyLibrary {
 public:
  // `file_name`: what the dynamic loader looks for, with the major version
  // the headers describe ("libpq.so.5"). `names[i]` is resolved into
  // `addresses[i]`; both outlive this object.
  constexpr LazyLibrary(const char* file_name, std::span<const char* const> names, std::span<void*> addresses) noexcept
      : file_name_(file_name), names_(names), addresses_(addresses) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Opens the library and resolves every name, once; safe from any thread.
  // Throws LibraryUnavailable when that fails (and tries again next time).
  void load();

  // The function `names[index]`, of type `Function`, loading first.
  template <typename Function>
  Function* function(std::size_t index) {
    if (!loaded_.load(std::memory_order_acquire)) load();
    return reinterpret_cast<Function*>(addresses_[index]);
  }

 private:
  const char* file_name_;
  std::span<const char* const> names_;
  std::span<void*> addresses_;
  std::mutex mutex_;
  std::atomic<bool> loaded_{false};
};

}  // namespace qv::platform

// A library's functions are listed once, as
//   #define LIST(X) X(return type, name, (parameters), (arguments)) ...
// QV_LAZY_LIBRARY(object, "libx.so.1", LIST) then defines `object` (in an
// unnamed namespace), which resolves every name of the list, and an index
// `<name>_index` per name. Inside extern "C", LIST(F) with
//   #define F(...) QV_LAZY_FORWARD(object, __VA_ARGS__)
// defines each function under its own name, forwarding to the library's.
#define QV_LAZY_INDEX(result, name, parameters, arguments) name##_index,
#define QV_LAZY_NAME(result, name, parameters, arguments) #name,
#define QV_LAZY_FORWARD(library, result, name, parameters, arguments) \
  result name parameters { return library.function<decltype(name)>(name##_index) arguments; }
#define QV_LAZY_LIBRARY(object, file_name, LIST)                                   \
  namespace {                                                                        \
  enum : std::size_t { LIST(QV_LAZY_INDEX) object##_function_count };                \
  constexpr const char* object##_names[] = {LIST(QV_LAZY_NAME)};                     \
  std::array<void*, object##_function_count> object##_addresses{};                  \
  qv::platform::LazyLibrary object(file_name, object##_names, object##_addresses);   \
  }
