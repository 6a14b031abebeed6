#pragma once

#include "shell/command_table.h"

namespace qv {

// The DOCX exports (local and over SFTP) and the local image read.
void register_documents_commands(CommandTable& table);

}  // namespace qv
