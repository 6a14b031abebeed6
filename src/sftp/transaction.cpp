#include <vector>

#include "errors/error_mapping.h"
#include "local/local_files.h"
#include "logging/log.h"
#include "sftp/errors.h"
#include "sftp/operations.h"
#include "sftp/reads.h"
#include "sftp/remote_values.h"
#include "text/uuid.h"
#include "text_encoding/text_encoding.h"

namespace qv {
namespace {

struct PreparedTransactionWrite {
  std::string path;
  std::string temp_path;
  std::string backup_path;
  std::string expected_hash;
  std::string content_hash;
  std::uint64_t size = 0;
};

void cleanup_transaction_temp_files(SftpClient& client, const std::vector<PreparedTransactionWrite>& prepared) {
  for (const auto& entry : prepared) remove_remote_quietly(client, entry.temp_path);
}

std::vector<std::string> rollback_applied_writes(SftpClient& client,
                                                 const std::vector<PreparedTransactionWrite>& prepared,
                                                 const std::vector<std::size_t>& applied) {
  std::vector<std::string> failures;
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    const PreparedTransactionWrite& entry = prepared[*it];
    remove_remote_quietly(client, entry.path);
    try {
      client.rename(entry.backup_path, entry.path);
    } catch (const SftpError& error) {
      failures.push_back(fmt::format("{} (restaurar backup): {}", entry.path, error.what()));
    }
  }
  return failures;
}

AppError transaction_rollback_error(const std::string& message, const std::vector<std::string>& failures) {
  if (failures.empty()) return validation_error(fmt::format("{}. As alterações anteriores foram revertidas.", message));
  return validation_error(fmt::format("{}. O rollback não foi completo: {}. Os arquivos .bak foram preservados.",
                                      message, fmt::join(failures, "; ")));
}

PreparedTransactionWrite prepare_write(SftpClient& client, const RemoteTransactionWrite& write,
                                       const std::string& transaction_id, std::size_t index) {
  std::string current;
  try {
    current = sftp_read_file_bytes(client, write.path, std::nullopt);
  } catch (const AppError& failure) {
    // A folder or special file, refused before it was opened.
    if (failure == not_a_file_error()) throw validation_error("Uma entrada da transação não é um arquivo.");
    throw;
  }
  if (content_sha256(current) != write.expected_hash) throw file_changed_error(write.path);
  if (write.content.empty() && !write.allow_empty_overwrite && !current.empty()) {
    throw would_empty_file_error(write.path);
  }
  SftpAttributes attributes;
  try {
    attributes = client.stat(write.path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, write.path);
  }
  if (is_folder_attributes(attributes)) throw validation_error("Uma entrada da transação não é um arquivo.");

  PreparedTransactionWrite entry;
  entry.path = write.path;
  entry.temp_path = fmt::format("{}.quorvalent-transaction-{}-{}.tmp", write.path, transaction_id, index);
  entry.backup_path = fmt::format("{}.quorvalent-transaction-{}-{}.bak", write.path, transaction_id, index);
  entry.expected_hash = write.expected_hash;
  const std::string bytes = encode_text_bytes(current, write.content);

  TempWriteOutcome outcome;
  try {
    // A refusal names the temporary file itself: the target was only read,
    // and it is the file beside it that the server would not create.
    // It takes the target's mode once complete, never the server's default
    // in between.
    std::optional<std::uint32_t> wanted;
    if (attributes.permissions) wanted = *attributes.permissions & 07777;
    outcome = write_remote_temp_file(client, entry.temp_path, pieces_of(bytes), wanted);
  } catch (...) {
    remove_remote_quietly(client, entry.temp_path);
    throw;
  }
  if (attributes.permissions) {
    const std::uint32_t wanted = *attributes.permissions & 07777;
    SftpAttributes bits;
    bits.permissions = wanted;
    try {
      client.setstat(entry.temp_path, bits);
    } catch (const SftpError& refused) {
      bool already = false;
      try {
        const SftpAttributes temp = client.stat(entry.temp_path);
        already = temp.permissions && (*temp.permissions & 07777) == wanted;
      } catch (const SftpError&) {
        already = false;
      }
      if (!already) {
        remove_remote_quietly(client, entry.temp_path);
        throw map_sftp_error(refused, write.path);
      }
      log::warn(log::kSftp, "servidor SFTP recusou SETSTAT, mas o arquivo temporário já preserva as permissões",
                {{"error", refused.what()}, {"path", write.path}});
    }
  }
  entry.content_hash = content_sha256(bytes);
  entry.size = outcome.attributes.size.value_or(bytes.size());
  return entry;
}

}  // namespace

std::vector<WrittenFileInfo> write_remote_files_transaction(SftpClient& client,
                                                            const std::vector<RemoteTransactionWrite>& writes) {
  std::vector<FileTransactionWrite> checked;
  checked.reserve(writes.size());
  for (const auto& write : writes) {
    checked.push_back(FileTransactionWrite{write.path, write.content, write.expected_hash, write.allow_empty_overwrite});
  }
  validate_write_transaction(checked);
  for (const auto& write : writes) refuse_unsendable_path(write.path);

  const std::string transaction_id = text::new_uuid_v4();
  std::vector<PreparedTransactionWrite> prepared;
  prepared.reserve(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    try {
      prepared.push_back(prepare_write(client, writes[i], transaction_id, i));
    } catch (...) {
      cleanup_transaction_temp_files(client, prepared);
      throw;
    }
  }

  std::vector<std::size_t> applied;
  for (std::size_t k = 0; k < prepared.size(); ++k) {
    const PreparedTransactionWrite& entry = prepared[k];
    try {
      client.rename(entry.path, entry.backup_path);
    } catch (const SftpError& error) {
      std::vector<std::string> failures = rollback_applied_writes(client, prepared, applied);
      cleanup_transaction_temp_files(client, prepared);
      throw transaction_rollback_error(fmt::format("Não foi possível preparar \"{}\": {}", entry.path, error.what()),
                                       failures);
    }

    // The old file is now set aside under its backup name, where nobody else
    // writes to it: what it holds is what this save replaces. A change made by
    // someone else since the check must not vanish into a removed backup.
    std::optional<std::string> changed;
    try {
      const std::string previous = sftp_read_file_bytes(client, entry.backup_path, std::nullopt);
      if (content_sha256(previous) != entry.expected_hash) changed = file_changed_error(entry.path).message;
    } catch (const AppError& error) {
      changed = error.message;
    }
    if (changed) {
      std::vector<std::string> failures;
      try {
        client.rename(entry.backup_path, entry.path);
      } catch (const SftpError& error) {
        failures.push_back(fmt::format("{}: {}", entry.path, error.what()));
      }
      for (std::string& text : rollback_applied_writes(client, prepared, applied)) failures.push_back(std::move(text));
      cleanup_transaction_temp_files(client, prepared);
      if (failures.empty()) throw file_changed_error(entry.path);
      throw transaction_rollback_error(fmt::format("Não foi possível aplicar \"{}\": {}", entry.path, *changed),
                                       failures);
    }

    try {
      client.rename(entry.temp_path, entry.path);
      applied.push_back(k);
    } catch (const SftpError& error) {
      std::vector<std::string> failures;
      try {
        client.rename(entry.backup_path, entry.path);
      } catch (const SftpError& restore) {
        failures.push_back(fmt::format("{}: {}", entry.path, restore.what()));
      }
      for (std::string& text : rollback_applied_writes(client, prepared, applied)) failures.push_back(std::move(text));
      cleanup_transaction_temp_files(client, prepared);
      throw transaction_rollback_error(fmt::format("Não foi possível aplicar \"{}\": {}", entry.path, error.what()),
                                       failures);
    }
  }

  std::vector<WrittenFileInfo> results;
  results.reserve(prepared.size());
  for (const PreparedTransactionWrite& entry : prepared) {
    std::optional<std::string> modified_at;
    try {
      modified_at = format_remote_mtime(client.stat(entry.path).mtime);
    } catch (const SftpError&) {
      modified_at = std::nullopt;
    }
    results.push_back(WrittenFileInfo{entry.path, entry.size, modified_at, entry.content_hash});
    remove_remote_quietly(client, entry.backup_path);
  }
  cleanup_transaction_temp_files(client, prepared);
  return results;
}

}  // namespace qv
