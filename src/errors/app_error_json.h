// The JSON forms of an error and of its kind where a record carries one as a
// field, for the files that encode such records. Written only: errors are
// answered, never read back.
#pragma once

#include <string>

#include "errors/app_error.h"
#include "json/decode.h"

template <>
struct qv::json::Codec<qv::AppErrorKind> {
  static Json encode(AppErrorKind kind) { return Json(std::string(wire_name(kind))); }
};

template <>
struct qv::json::Codec<qv::AppError> {
  static Json encode(const AppError& error) { return to_json(error); }
};
