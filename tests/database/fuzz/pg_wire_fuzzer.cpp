// Fuzz target for the reading of PostgreSQL's backend messages that the
// driver's own stretch takes apart: the first byte is the message's type,
// the rest its body. Any bytes must be read without a crash or a read past
// the body, and a body read whole must be one the readers of its type
// accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "database/pg_wire.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char type = static_cast<char>(data[0]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool whole = qv::pg_wire::well_formed(type, body);
  if (const auto fixed = qv::pg_wire::fixed_length(type)) require(!whole || body.size() + 4 == *fixed);
  // A header of the body's first five bytes announces a length within the
  // limit, or none.
  if (body.size() >= qv::pg_wire::kHeaderBytes) {
    if (const auto length = qv::pg_wire::body_bytes(body.substr(0, qv::pg_wire::kHeaderBytes), 1u << 20)) {
      require(*length <= (1u << 20));
    }
  }
  if (const auto columns = qv::pg_wire::row_description(body)) require(columns->size() <= body.size());
  std::vector<std::optional<std::string>> values;
  if (qv::pg_wire::data_row(body, values)) {
    std::size_t bytes = 0;
    for (const auto& value : values) bytes += value ? value->size() : 0;
    require(bytes <= body.size());
  }
  (void)qv::pg_wire::command_rows(body);
  const qv::pg_wire::ErrorFields fields = qv::pg_wire::error_fields(body);
  require(fields.primary.size() <= body.size() && fields.state.size() <= body.size());
  if (whole && (type == 'E' || type == 'N')) require(body.back() == '\0');
  return 0;
}
