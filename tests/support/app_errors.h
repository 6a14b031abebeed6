// The refusal an action throws, for tests that check its kind and words.
#pragma once

#include <gtest/gtest.h>

#include "errors/app_error.h"

namespace qv::test {

// Runs `action` and returns the AppError it throws (a failure when it throws none).
template <class F>
AppError error_of(F&& action) {
  try {
    action();
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "no AppError thrown";
  return new_app_error(AppErrorKind::Internal, "<none>");
}

}  // namespace qv::test
