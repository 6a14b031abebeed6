// SHA-256 taken on a pool thread while the caller goes on with the same
// bytes: a file's pieces hashed while they are parsed, a document's bytes
// hashed while they are written. Hashing many megabytes costs about as much
// as either, and neither needs the other.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "text/digest.h"

namespace qv {

class PooledSha256 {
 public:
  PooledSha256();
  // Drops the pieces not yet hashed and waits for the one being hashed: none
  // is read after this returns.
  ~PooledSha256();
  PooledSha256(const PooledSha256&) = delete;
  PooledSha256& operator=(const PooledSha256&) = delete;

  // Hands a piece over, to be hashed after those before it. Its bytes must
  // stay alive and unchanged until settle() (or finish_hex()) returns.
  void update(std::string_view piece);
  // Returns once every piece handed over is hashed.
  void settle();
  // The digest of every piece, as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  void hash_pieces();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string_view> pieces_;
  bool hashing_ = false;  // a piece is out of the queue and being hashed
  bool closing_ = false;
  bool running_ = true;   // the pool task has not ended
  text::Sha256Hasher hasher_;
};

}  // namespace qv
