// From a failed S3 call to the AppError the UI (or the agent) receives. Four
// service codes have messages of their own; every other failure, time-outs
// and transport failures included, is the generic internal error.
#pragma once

#include "errors/app_error.h"
#include "s3/client.h"

namespace qv {

// A call its caller cancelled is canceled "Transferência cancelada.", not
// logged. Otherwise logs "erro na chamada à AWS S3" with the failure's
// diagnostic, then maps:
// InvalidAccessKeyId / SignatureDoesNotMatch and NoSuchBucket to validation
// errors, AccessDenied to permission_denied "bucket S3", anything else to
// internal_error of the failure's short description.
AppError map_s3_error(const S3Failure& failure);

// One name per operation; they behave identically.
inline AppError map_s3_get_error(const S3Failure& failure) { return map_s3_error(failure); }
inline AppError map_s3_put_error(const S3Failure& failure) { return map_s3_error(failure); }
inline AppError map_s3_head_error(const S3Failure& failure) { return map_s3_error(failure); }
inline AppError map_s3_delete_error(const S3Failure& failure) { return map_s3_error(failure); }
inline AppError map_s3_list_error(const S3Failure& failure) { return map_s3_error(failure); }

}  // namespace qv
