// The S3 browser's commands: list a folder level, probe the bucket, upload,
// download and delete objects.
#pragma once

#include "shell/command_table.h"

namespace qv {

void register_s3_commands(CommandTable& table);

}  // namespace qv
