#include "database/cell_values.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "runtime/memory.h"
#include "runtime/task_pool.h"
#include "storage/file_replace.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace qv {
namespace {

// Evictions that free at least this much hand the freed heap back.
constexpr std::uint64_t kCellValueReleaseBytes = 16u << 20;
// Digests of this many bytes make one more thread worth its start, up to
// this many threads beside the caller.
constexpr std::uint64_t kCellDigestBytesPerThread = 2u << 20;
constexpr std::uint64_t kCellDigestHelpers = 3;

}  // namespace

std::string CellValueStore::register_value(const DbConnectionKey& owner, std::string bytes, bool binary) {
  // The handle costs nothing under the lock.
  std::string handle = text::new_uuid_v4();
  const std::uint64_t length = bytes.size();
  auto shared = std::make_shared<const std::string>(std::move(bytes));

  std::uint64_t evicted = 0;
  {
    std::lock_guard lock(mutex_);
    evicted = evict_for(length, true);
    total_bytes_ += length;
    const auto inserted =
        entries_.emplace(handle, Entry{owner, std::move(shared), {}, false, std::chrono::steady_clock::now(), binary});
    if (inserted.second) order_.push_back(&inserted.first->first);
    unsettled_ = true;
  }
  // Many smaller values evicted at once leave their pages inside the heap;
  // they go back to the system rather than stay with the process.
  if (evicted >= kCellValueReleaseBytes) release_free_memory();
  return handle;
}

std::string CellValueStore::register_copy(const DbConnectionKey& owner, std::string_view bytes, bool binary) {
  make_room(bytes.size());
  return register_value(owner, std::string(bytes), binary);
}

void CellValueStore::make_room(std::uint64_t length) {
  std::uint64_t evicted = 0;
  {
    std::lock_guard lock(mutex_);
    evicted = evict_for(length, false);
  }
  if (evicted >= kCellValueReleaseBytes) release_free_memory();
}

std::uint64_t CellValueStore::evict_for(std::uint64_t length, bool one_more) {
  std::uint64_t evicted = 0;
  // The sum is kept as entries come and go rather than added up each round.
  while (!entries_.empty() &&
         ((one_more && entries_.size() >= kCellValueMaxEntries) || total_bytes_ + length > kCellValueMaxBytes)) {
    const auto oldest = entries_.find(*order_.front());
    order_.pop_front();
    evicted += oldest->second.bytes->size();
    total_bytes_ -= oldest->second.bytes->size();
    entries_.erase(oldest);
  }
  return evicted;
}

void CellValueStore::settle_digests() {
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> work;
  {
    std::lock_guard lock(mutex_);
    if (!unsettled_) return;
    unsettled_ = false;
    for (auto& [handle, entry] : entries_) {
      if (!entry.sha256.empty() || entry.digest_claimed) continue;
      entry.digest_claimed = true;
      work.emplace_back(handle, entry.bytes);
    }
  }
  // A read keeps up to 128 MiB, a second of hashing for one thread: past a
  // few mebibytes the values are hashed side by side.
  std::uint64_t total = 0;
  for (const auto& entry : work) total += entry.second->size();
  std::vector<std::string> digests(work.size());
  run_spread(work.size(), std::min<std::uint64_t>(total / kCellDigestBytesPerThread, kCellDigestHelpers),
             [&](std::size_t i) { digests[i] = text::sha256_hex(*work[i].second); });
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < work.size(); ++i) {
    const auto it = entries_.find(work[i].first);
    // Evicted meanwhile, or computed by a read that could not wait.
    if (it == entries_.end() || !it->second.sha256.empty()) continue;
    it->second.sha256 = std::move(digests[i]);
  }
}

const CellValueStore::Entry& CellValueStore::find(const DbConnectionKey& owner, const std::string& handle) const {
  const auto it = entries_.find(handle);
  if (it == entries_.end() || it->second.owner != owner) throw not_found_error("valor completo da célula");
  return it->second;
}

CellValueStore::Entry& CellValueStore::find(const DbConnectionKey& owner, const std::string& handle) {
  return const_cast<Entry&>(std::as_const(*this).find(owner, handle));
}

DbCellValueChunk CellValueStore::read_chunk(const DbConnectionKey& owner, const std::string& handle, std::uint64_t offset,
                                            std::uint64_t limit) {
  std::lock_guard lock(mutex_);
  Entry& entry = find(owner, handle);
  // A value read before its read settled (never through the commands, which
  // hand handles out only with a whole result) gets its digest now.
  if (entry.sha256.empty()) entry.sha256 = text::sha256_hex(*entry.bytes);
  const std::string& bytes = *entry.bytes;
  const std::uint64_t total = bytes.size();
  if (offset > total) throw validation_error("Posição inválida no valor da célula.");
  const std::uint64_t step = limit == 0 ? 1 : std::min(limit, kCellValueMaxChunk);
  std::uint64_t end = std::min(total, offset + step);
  DbCellValueChunk chunk;
  if (entry.binary) {
    chunk.data = text::base64_encode(std::string_view(bytes).substr(offset, end - offset));
  } else {
    // Back off to the last whole character; a start inside a character
    // gives an empty chunk that does not advance.
    while (end > offset && !text::is_valid_utf8(std::string_view(bytes).substr(offset, end - offset))) --end;
    chunk.data = bytes.substr(offset, end - offset);
    if (!text::is_valid_utf8(chunk.data)) throw validation_error("O valor textual contém UTF-8 inválido.");
  }
  chunk.encoding = entry.binary ? "base64" : "utf8";
  chunk.binary = entry.binary;
  chunk.total_size = total;
  chunk.next_offset = end;
  chunk.complete = end >= total;
  chunk.sha256 = entry.sha256;
  return chunk;
}

void CellValueStore::save_to_file(const DbConnectionKey& owner, const std::string& handle,
                                  const std::filesystem::path& path) const {
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(mutex_);
    bytes = find(owner, handle).bytes;
  }
  // Written outside the lock: the value is shared, not copied, and a slow
  // disk holds up no other reader or decoder.
  replace_file_contents(path, *bytes, [](const std::filesystem::path&) {
    return app_error_from_io(std::error_code(EISDIR, std::generic_category()));
  });
}

std::size_t CellValueStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace qv
