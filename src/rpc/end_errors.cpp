#include "rpc/end_errors.h"

#include "errors/error_mapping.h"

namespace qv::rpc {

std::optional<AppError> end_error(const EndErrorTexts& texts, EndReason reason, std::optional<FrameFault> fault,
                                  const std::optional<std::string>& detail) {
  switch (reason) {
    case EndReason::PeerClosed:
    case EndReason::Stopped:
      return std::nullopt;
    case EndReason::InvalidMessage: {
      std::string text(texts.invalid_message);
      if (texts.invalid_message_detail) text += detail.value_or("");
      return validation_error(text);
    }
    case EndReason::ReadFailed:
      return internal_error(texts.read_failed);
    case EndReason::BadFrame:
      break;
  }
  switch (fault.value_or(FrameFault::EndInsideBody)) {
    case FrameFault::HeaderTooLong:
      return validation_error(texts.header_too_long);
    case FrameFault::HeaderNotUtf8:
      return validation_error(texts.header_not_utf8);
    case FrameFault::MissingLength:
      return validation_error(texts.missing_length);
    case FrameFault::TooLarge:
      return validation_error(texts.too_large);
    case FrameFault::EndInsideHeader:
      if (!texts.end_inside_header.empty()) return validation_error(texts.end_inside_header);
      break;
    case FrameFault::EndInsideBody:
    case FrameFault::Unframeable:
      break;
  }
  return internal_error(texts.end_inside_message);
}

AppError write_error(const EndErrorTexts& texts, const FrameError& error) {
  if (error.fault() == FrameFault::TooLarge) return validation_error(texts.write_too_large);
  return internal_error(error);
}

}  // namespace qv::rpc
