// Building the application context at start-up: once, on a thread of its own
// with an 8 MiB stack, while the starting thread waits for it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>

#include "context/application_context.h"

namespace qv::context {

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
inline constexpr int kContextFailureExitStatus = 101;

class ContextBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Throws
// ContextBuildError when the thread cannot be created or `build` throws.
std::shared_ptr<const ApplicationContext> build_context_on_thread(std::function<ApplicationContext()> build);

// The start-up step of the program: the context from the embedded table of
// ui/, built as above. On failure writes one line to standard error and ends
// the process with status 101.
std::shared_ptr<const ApplicationContext> build_startup_context();
// The same with another build (tests).
std::shared_ptr<const ApplicationContext> build_startup_context(std::function<ApplicationContext()> build);

}  // namespace qv::context
