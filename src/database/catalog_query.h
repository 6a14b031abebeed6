// How the catalog runs its statements: on a pooled connection, under the
// 60-second limit that stops the statement on the server when it passes,
// with every failure turned into the AppError the user sees, and with row
// reads that fall back instead of failing.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "database/driver.h"
#include "database/errors.h"
#include "database/pool.h"
#include "runtime/timer.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "runtime/named_thread.h"

namespace qv {

// The limit of one catalog statement (or one catalog step's statements); it
// covers the wait for a pooled connection, not the queue.
inline constexpr NamedWait kCatalogStatementLimit{"db.catalog.statement_limit", std::chrono::seconds(60)};

// A token cancelled when the limit passes. Statements run with it stop on
// the server, so the connection they used goes back to the pool idle.
class StatementLimit {
 public:
  // With `outer`, cancelling it stops the statements too (a caller that
  // abandons this work); that is not an expiry.
  explicit StatementLimit(std::chrono::milliseconds limit, const CancellationToken* outer = nullptr);
  ~StatementLimit();
  StatementLimit(const StatementLimit&) = delete;
  StatementLimit& operator=(const StatementLimit&) = delete;

  const CancellationToken& token() const { return expiry_; }
  bool expired() const { return limit_.passed(); }

 private:
  CancellationToken expiry_;
  TimeLimit limit_;
};

// Inside a catch block: throws timeout_error when the limit has passed, the
// mapped AppError of a DbError, and anything else unchanged.
[[noreturn]] void rethrow_catalog_failure(const StatementLimit& limit);

// Runs body(token) under the catalog limit. A result that is there is kept
// even when the limit passes at the same moment.
template <class F>
auto within_catalog_limit(F&& body, const CancellationToken* outer = nullptr)
    -> decltype(body(std::declval<const CancellationToken&>())) {
  StatementLimit limit(kCatalogStatementLimit.get(), outer);
  try {
    return std::forward<F>(body)(limit.token());
  } catch (...) {
    rethrow_catalog_failure(limit);
  }
}

// Runs one statement on a connection of the pool and hands each row to
// `on_row`; cancelling `cancel` stops the wait for a connection and the
// statement. Throws DbError.
void for_each_row(const DbPool& pool, std::string_view sql, std::span<const DbParam> params,
                  const CancellationToken& cancel, const std::function<void(const DbRows&)>& on_row);
// The same through the text protocol, for statements MySQL cannot prepare.
void for_each_text_row(const DbPool& pool, std::string_view sql, const CancellationToken& cancel,
                       const std::function<void(const DbRows&)>& on_row);

// Runs two pieces of work side by side (the second on this thread) and
// gives both results. The first to fail decides: the other is stopped
// through the token it was given, and the first failure is thrown.
template <class A, class B>
std::pair<A, B> run_side_by_side(const CancellationToken& cancel, const std::function<A(const CancellationToken&)>& first,
                                 const std::function<B(const CancellationToken&)>& second) {
  const CancellationToken both = cancel.child();
  std::mutex mutex;
  std::exception_ptr failure;
  const auto fail = [&](std::exception_ptr error) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(error);
    }
    both.cancel();
  };
  std::optional<A> a;
  std::optional<B> b;
  {
    NamedThread other("catalog-pair", [&] {
      try {
        a.emplace(first(both));
      } catch (...) {
        fail(std::current_exception());
      }
    });
    try {
      b.emplace(second(both));
    } catch (...) {
      fail(std::current_exception());
    }
  }
  if (failure) std::rethrow_exception(failure);
  return {std::move(*a), std::move(*b)};
}

// Lenient reads of the current row: none for NULL and for a value the driver
// will not read that way.
std::optional<std::string> read_text(const DbRows& rows, std::size_t column);
std::string read_text_or_empty(const DbRows& rows, std::size_t column);
std::optional<std::int64_t> read_i64(const DbRows& rows, std::size_t column);
std::optional<bool> read_bool(const DbRows& rows, std::size_t column);
// The position of the result column called `name`.
std::optional<std::size_t> result_column(const DbRows& rows, std::string_view name);

// A text of names joined by U+001F, split with the empty pieces dropped.
std::vector<std::string> split_unit_separated(std::string_view joined);

}  // namespace qv
