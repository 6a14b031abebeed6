#include "git/staged_markers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "errors/error_mapping.h"
#include "git/parallel.h"
#include "runtime/task_pool.h"
#include "text/utf8.h"

namespace qv {
namespace {

// A header longer than this is not git's: a name is at most a path.
constexpr std::size_t kMaxHeader = 1 << 20;

// Staged files one cat-file process reads, and how many processes at most
// share a long listing.
constexpr std::size_t kFilesPerBatch = 500;
constexpr std::size_t kMaxBatches = 4;

bool is_hex(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "<object id> <type> <size>"; none for the one-word answers about a name
// (missing, ambiguous), which carry no content.
struct ObjectHeader {
  std::string_view type;
  std::uint64_t size = 0;
};

std::optional<ObjectHeader> parse_object_header(std::string_view header) {
  const std::size_t first = header.find(' ');
  const std::size_t last = header.rfind(' ');
  if (first == std::string_view::npos || first == last || !is_hex(header.substr(0, first))) return std::nullopt;
  const std::string_view size_text = header.substr(last + 1);
  if (size_text.empty() || size_text.size() > 19) return std::nullopt;
  std::uint64_t size = 0;
  for (const char c : size_text) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return ObjectHeader{header.substr(first + 1, last - first - 1), size};
}

// A name cat-file reads back unchanged: its input is split at line feeds,
// and a carriage return before one is dropped.
bool batchable(std::string_view path) { return path.find('\n') == std::string_view::npos && !path.ends_with('\r'); }

// The staged copy as the scan takes it: none when it is to be skipped.
std::vector<GitMarkerFinding> scan_blob(const std::string& path, std::string_view blob) {
  if (blob.find('\0') != std::string_view::npos) return {};
  if (text::is_valid_utf8(blob)) return scan_conflict_markers(path, blob);
  return scan_conflict_markers(path, text::utf8_lossy(blob));
}

std::vector<GitMarkerFinding> scan_with_show(const GitExecutor& executor, const std::string& path) {
  const CommandOutput output = executor.run({"show", ":" + path}, kGitCommandWait);
  if (!output.exit_code || *output.exit_code != 0 || output.truncated) return {};
  return scan_blob(path, output.stdout_bytes);
}

}  // namespace

void CatFileBatchReader::start_object(std::string_view header) {
  const std::optional<ObjectHeader> object = parse_object_header(header);
  if (!object) {
    receiver_(index_++, nullptr);
    return;
  }
  remaining_ = object->size;
  keep_ = object->type == "blob" && object->size <= cap_;
  blob_.clear();
  if (keep_) blob_.reserve(object->size);
  state_ = remaining_ > 0 ? State::Content : State::Terminator;
}

void CatFileBatchReader::finish_object() {
  receiver_(index_++, keep_ ? &blob_ : nullptr);
  blob_.clear();
  state_ = State::Header;
}

void CatFileBatchReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::Header: {
        const std::size_t feed_at = bytes.find('\n');
        const std::size_t take = feed_at == std::string_view::npos ? bytes.size() : feed_at;
        if (header_.size() + take > kMaxHeader) throw internal_error("saída inválida do git cat-file --batch");
        header_.append(bytes.substr(0, take));
        if (feed_at == std::string_view::npos) return;
        bytes.remove_prefix(feed_at + 1);
        const std::string header = std::move(header_);
        header_.clear();
        start_object(header);
        break;
      }
      case State::Content: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        if (keep_) blob_.append(bytes.substr(0, take));
        remaining_ -= take;
        bytes.remove_prefix(take);
        if (remaining_ == 0) state_ = State::Terminator;
        break;
      }
      case State::Terminator:
        if (bytes.front() != '\n') throw internal_error("saída inválida do git cat-file --batch");
        bytes.remove_prefix(1);
        finish_object();
        break;
    }
  }
}

namespace {

// The markers of every listed staged file: the scan after the check.
std::vector<GitMarkerFinding> scan_listed_staged_files(const GitExecutor& executor) {
  const CommandOutput listing =
      executor.run({"diff", "--cached", "--name-only", "--diff-filter=ACMR", "-z"}, kGitCommandWait);
  git_failure_message(listing, "listar arquivos preparados");
  std::vector<std::string> paths;
  const std::string_view names = listing.stdout_bytes;
  for (std::size_t start = 0; start < names.size();) {
    std::size_t end = names.find('\0', start);
    if (end == std::string_view::npos) end = names.size();
    if (end > start) paths.push_back(git_output_text(names.substr(start, end - start)));
    start = end + 1;
  }

  // The staged copies stream through cat-file, each scanned and dropped as
  // it arrives; names it cannot take, and whatever a failed batch left
  // unread, go through `show` one by one. A long listing is split between a
  // few processes that run at once: git opens a loose object three times to
  // hand it out, which makes one process take twice as long as the check.
  std::vector<std::vector<GitMarkerFinding>> by_path(paths.size());
  std::vector<char> done(paths.size(), 0);
  std::vector<std::size_t> batched;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (batchable(paths[i])) batched.push_back(i);
  }
  const std::size_t batches = std::clamp<std::size_t>((batched.size() + kFilesPerBatch - 1) / kFilesPerBatch, 1,
                                                      std::min(kMaxBatches, executor.max_parallel_runs()));
  std::vector<GitParallelCall> calls;
  for (std::size_t batch = 0; batch < batches && !batched.empty(); ++batch) {
    const std::size_t first = batched.size() * batch / batches;
    const std::size_t last = batched.size() * (batch + 1) / batches;
    calls.push_back([&, first, last](const GitExecutor& runner) {
      std::string input;
      for (std::size_t i = first; i < last; ++i) input.append(":").append(paths[batched[i]]).push_back('\n');
      CatFileBatchReader reader(runner.output_cap(), [&](std::size_t index, const std::string* blob) {
        if (index >= last - first) throw internal_error("saída inválida do git cat-file --batch");
        const std::size_t path_index = batched[first + index];
        if (blob) by_path[path_index] = scan_blob(paths[path_index], *blob);
        done[path_index] = 1;
      });
      // An object cut short, or never answered, is not done and falls back.
      runner.run_streamed({"cat-file", "--batch"}, input, kGitCommandWait,
                          [&reader](std::string_view piece) { reader.feed(piece); });
    });
  }
  if (calls.size() == 1) {
    calls.front()(executor);
  } else if (!calls.empty()) {
    run_parallel_git_calls(executor, calls);
  }
  std::vector<GitMarkerFinding> findings;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!done[i]) by_path[i] = scan_with_show(executor, paths[i]);
    for (GitMarkerFinding& finding : by_path[i]) findings.push_back(std::move(finding));
  }
  return findings;
}

// The scan started while the check still runs, on a thread of its own with
// a stop signal of its own.
class EarlyScan {
 public:
  explicit EarlyScan(const GitExecutor& executor)
      : stop_(executor.cancel_token().child()), executor_(executor.with_cancel(stop_)) {}
  EarlyScan(const EarlyScan&) = delete;
  EarlyScan& operator=(const EarlyScan&) = delete;
  // Never leaves the scan running: it uses this object.
  ~EarlyScan() {
    if (!started_) return;
    stop_.cancel();
    wait();
  }

  void start() {
    task_pool().spawn([this] {
      std::vector<GitMarkerFinding> findings;
      std::exception_ptr error;
      try {
        findings = scan_listed_staged_files(*executor_);
      } catch (...) {
        error = std::current_exception();
      }
      const std::lock_guard lock(mutex_);
      findings_ = std::move(findings);
      error_ = error;
      done_ = true;
      finished_.notify_all();
    });
    // Only a scan that did start is waited for: a spawn that failed would
    // leave the end waiting forever.
    started_ = true;
  }

  bool started() const { return started_; }

  std::vector<GitMarkerFinding> result() {
    wait();
    started_ = false;
    if (error_) std::rethrow_exception(error_);
    return std::move(findings_);
  }

 private:
  void wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return done_; });
  }

  CancellationToken stop_;
  GitRepository executor_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::vector<GitMarkerFinding> findings_;
  std::exception_ptr error_;
};

}  // namespace

std::vector<std::string> staged_check_args() { return {"diff", "--cached", "--check"}; }

std::vector<GitMarkerFinding> scan_staged_conflict_markers(const GitExecutor& executor) {
  // git prints a problem as soon as it finds one, and a check that printed
  // one ends with a non-zero code: from the first problem on, the scan runs
  // beside the rest of the check instead of after it. Its outcome counts
  // only once the check has ended as that.
  EarlyScan early(executor);
  const CommandOutput check =
      executor.run_streamed(staged_check_args(), {}, kGitCommandWait, [&early](std::string_view piece) {
        if (!piece.empty() && !early.started()) early.start();
      });
  if (check.exit_code && *check.exit_code == 0) return {};
  if (early.started()) return early.result();
  return scan_listed_staged_files(executor);
}

}  // namespace qv
