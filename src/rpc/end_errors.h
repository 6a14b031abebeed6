// The errors a peer's channel ends with, from the texts each kind of peer
// words them in: the ways a stream can end badly are the framing's, so the
// mapping from them is written once here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.h"
#include "rpc/connection.h"

namespace qv::rpc {

struct EndErrorTexts {
  // Validation errors: a message that is not JSON (followed by the parser's
  // error when `invalid_message_detail`), and the framing's refusals.
  std::string_view invalid_message;
  bool invalid_message_detail = false;
  std::string_view header_too_long;
  std::string_view header_not_utf8;
  std::string_view missing_length;
  std::string_view too_large;
  // A stream that ends inside a header block; empty: as inside a body.
  std::string_view end_inside_header;
  // Internal errors: a failed read, and a stream that ends inside a message.
  std::string_view read_failed;
  std::string_view end_inside_message;
  // A message of ours over the size limit.
  std::string_view write_too_large;
};

// Why the peer's stream ended, as the error that ends the peer; none for an
// end between two messages and for a stop, which the caller words itself.
// `detail` is the parser's error of an invalid message.
std::optional<AppError> end_error(const EndErrorTexts& texts, EndReason reason, std::optional<FrameFault> fault,
                                  const std::optional<std::string>& detail = std::nullopt);
// A message the framing cannot carry.
AppError write_error(const EndErrorTexts& texts, const FrameError& error);

}  // namespace qv::rpc
