// The conflict markers of the staged content: what a commit would record.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "git/conflict_markers.h"
#include "git/executor.h"

namespace qv {

// Every marker line of the staged copies of the added, copied, modified and
// renamed files, files in git's listing order. Nothing is read when `git diff
// --cached --check` finds nothing. A staged copy that cannot be read, is
// larger than the runner's cap or holds a NUL byte is skipped silently.
std::vector<GitMarkerFinding> scan_staged_conflict_markers(const GitExecutor& executor);

// `diff --cached --check`, the scan's first call: exit 0 means nothing to read.
std::vector<std::string> staged_check_args();

// Splits the output of `git cat-file --batch` into its objects as it
// arrives: each blob of at most `cap` bytes is handed over whole, anything
// else (a missing name, another object type, a larger blob) as skipped, in
// request order. Throws the internal error on output it cannot follow.
class CatFileBatchReader {
 public:
  // index: the request's position; blob: the content, or none when skipped.
  using Receiver = std::function<void(std::size_t index, const std::string* blob)>;

  CatFileBatchReader(std::size_t cap, Receiver receiver) : cap_(cap), receiver_(std::move(receiver)) {}

  void feed(std::string_view bytes);
  // The number of objects handed over so far.
  std::size_t finished() const { return index_; }

 private:
  enum class State { Header, Content, Terminator };

  void start_object(std::string_view header);
  void finish_object();

  std::size_t cap_;
  Receiver receiver_;
  State state_ = State::Header;
  std::string header_;
  std::string blob_;
  std::uint64_t remaining_ = 0;
  bool keep_ = false;
  std::size_t index_ = 0;
};

}  // namespace qv
