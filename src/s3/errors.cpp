#include "s3/errors.h"

#include "errors/error_mapping.h"
#include "logging/log.h"

namespace qv {

AppError map_s3_error(const S3Failure& failure) {
  // The caller dropped the call: nothing went wrong with the service.
  if (failure.cancelled) return new_app_error(AppErrorKind::Canceled, "Transferência cancelada.");
  log::error(log::kS3, "erro na chamada à AWS S3", {{"error", failure.diagnostic()}});
  if (failure.code) {
    const std::string& code = *failure.code;
    if (code.find("InvalidAccessKeyId") != std::string::npos || code.find("SignatureDoesNotMatch") != std::string::npos) {
      return validation_error("Credenciais da AWS inválidas (Access Key ou Secret Key incorretos).");
    }
    if (code.find("NoSuchBucket") != std::string::npos) {
      return validation_error("O bucket informado não existe ou não está acessível nesta região.");
    }
    if (code.find("AccessDenied") != std::string::npos) return permission_denied_error("bucket S3");
  }
  return internal_error(failure.short_description());
}

}  // namespace qv
