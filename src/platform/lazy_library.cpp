#include "platform/lazy_library.h"

#include <dlfcn.h>

#include <string>

namespace qv::platform {

void LazyLibrary::load() {
  std::lock_guard lock(mutex_);
  if (loaded_.load(std::memory_order_relaxed)) return;
  // The library's own symbols stay out of the global scope: the program
  // reaches them only through the addresses resolved here.
  void* handle = dlopen(file_name_, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    throw LibraryUnavailable(std::string(file_name_) + " could not be loaded: " + (reason ? reason : "unknown reason"));
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    void* address = dlsym(handle, names_[i]);
    if (address == nullptr) {
      dlclose(handle);
      throw LibraryUnavailable(std::string(file_name_) + " lacks " + names_[i] + " (a newer version is needed)");
    }
    addresses_[i] = address;
  }
  // The handle stays open for the life of the process.
  loaded_.store(true, std::memory_order_release);
}

}  // namespace qv::platform
