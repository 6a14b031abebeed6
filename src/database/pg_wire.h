// PostgreSQL's frontend/backend protocol (version 3), for the stretch of a
// pipeline the driver writes itself: libpq binds a statement only into the
// unnamed portal, together with its run, and a statement that must run
// between a bind and its run needs the bind into a named portal. Messages
// are built and read here; the connection moves the bytes. Only the driver
// sources include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/driver.h"

namespace qv::pg_wire {

// Frontend messages, appended to `out`. Parameters go in the text format
// and take the types the statement gives them; results come as text.
void parse(std::string& out, std::string_view statement, std::string_view sql);
void bind(std::string& out, std::string_view portal, std::string_view statement, std::span<const DbParam> params);
void describe_portal(std::string& out, std::string_view portal);
void execute(std::string& out, std::string_view portal);
void sync(std::string& out);

// A backend message begins with its type and the length of the rest, the
// length itself included.
inline constexpr std::size_t kHeaderBytes = 5;
// The bytes of the body that `header` announces; none where the length
// cannot be one (under 4) or exceeds `limit`.
std::optional<std::size_t> body_bytes(std::string_view header, std::size_t limit);

// Whether the body of a message of `type` that the driver reads without
// taking it apart (ParseComplete, BindComplete, NoData, EmptyQueryResponse,
// ReadyForQuery, CommandComplete, ErrorResponse, NoticeResponse,
// ParameterStatus, NotificationResponse) is exactly such a body: a length
// that runs past its message, or stops short of it, is caught here instead
// of taking the next message's bytes for its own. False for other types.
bool well_formed(char type, std::string_view body);
// The length a message of `type` always has, where it has one (4 for the
// bodiless ones, 5 for ReadyForQuery).
std::optional<std::uint32_t> fixed_length(char type);

// RowDescription's columns (name, type, type modifier); none when the
// body is cut short.
std::optional<std::vector<DbResultColumn>> row_description(std::string_view body);
// DataRow's values, none for SQL NULL, copied out of `body`; false when the
// body is cut short.
bool data_row(std::string_view body, std::vector<std::optional<std::string>>& values);
// The rows a CommandComplete's tag counts ("SELECT 3", "INSERT 0 3"), as
// libpq's PQcmdTuples reads them; 0 for a tag that counts none.
std::uint64_t command_rows(std::string_view body);

// The fields of an ErrorResponse that the driver reads.
struct ErrorFields {
  std::string state;    // C
  std::string primary;  // M
  std::string routine;  // R
  std::optional<std::uint64_t> position;  // P
  bool has_context = false;                // W
};
ErrorFields error_fields(std::string_view body);

}  // namespace qv::pg_wire
