#include "workspace_search/engine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "local/fs_util.h"
#include "logging/log.h"
#include "place/place.h"
#include "runtime/deadline.h"
#include "runtime/fd_io.h"
#include "runtime/memory.h"
#include "runtime/unique_fd.h"
#include "text/utf8.h"
#include "workspace_search/glob.h"
#include "workspace_search/matcher.h"
#include "workspace_search/walker.h"
#include "runtime/named_thread.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// What became of one walked entry, as the counters see it.
struct FileOutcome {
  enum Kind : std::uint8_t { Failed, Large, Binary, Scanned };
  Kind kind = Failed;
  std::vector<WorkspaceSearchMatch> matches;
};

// Outcomes travel from the walk's threads to the one thread that counts,
// limits and sends, in chunks; the queue is bounded, in chunks and in the
// matches they hold, so that a slow window, or a search that finds matches
// faster than they can be sent, holds the walk back instead of filling
// memory. A chunk always gets into an empty queue, however many matches it
// holds.
class OutcomeQueue {
 public:
  static constexpr std::size_t kMaxChunks = 256;
  static constexpr std::size_t kMaxMatches = 1024;

  bool push(std::vector<FileOutcome> chunk) {
    std::size_t matches = 0;
    for (const FileOutcome& outcome : chunk) matches += outcome.matches.size();
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] {
      return (chunks_.size() < kMaxChunks && (matches_ + matches <= kMaxMatches || chunks_.empty())) || closed_;
    });
    if (closed_) return false;
    chunks_.push_back(Chunk{std::move(chunk), matches});
    matches_ += matches;
    ready_.notify_one();
    return true;
  }

  // Nothing once the walk has finished and every chunk was taken, or when
  // woken by `wake`.
  std::optional<std::vector<FileOutcome>> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !chunks_.empty() || finished_ || woken_; });
    if (woken_ || chunks_.empty()) return std::nullopt;
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    matches_ -= chunk.matches;
    space_.notify_one();
    return std::move(chunk.outcomes);
  }

  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    ready_.notify_all();
  }

  void wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    ready_.notify_all();
  }

  // Producers stop waiting and drop what they hold.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    space_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  struct Chunk {
    std::vector<FileOutcome> outcomes;
    std::size_t matches = 0;
  };
  std::deque<Chunk> chunks_;
  // The matches the queued chunks hold.
  std::size_t matches_ = 0;
  bool finished_ = false;
  bool woken_ = false;
  bool closed_ = false;
};

// While the walk's threads keep every processor busy, the thread that
// counts and sends, woken by a file's matches, would wait for one of them to
// use up its time slice (milliseconds) before it runs. Asking for a short
// slice lets the scheduler put it in at once, most times: for the first
// batch, which must not wait, the walk's threads also give up their
// processors (SearchVisitor::hand_over). The thread is lent by the pool, so
// its own setting comes back when the search ends. Kernels without per-task
// slices accept the request and keep their default.
class ShortSchedulerSlice {
 public:
  ShortSchedulerSlice() {
    Attributes current{};
    if (::syscall(SYS_sched_getattr, 0, &current, sizeof current, 0) != 0) return;
    if (current.policy != SCHED_OTHER) return;
    Attributes wanted = current;
    wanted.size = sizeof wanted;
    wanted.flags = 0;
    wanted.runtime = kSlice.count();
    if (::syscall(SYS_sched_setattr, 0, &wanted, 0) != 0) return;
    restore_ = current;
    restore_->size = sizeof current;
    restore_->flags = 0;
    // What sched_getattr reports is the slice in use; 0 asks for the default.
    restore_->runtime = 0;
  }
  ShortSchedulerSlice(const ShortSchedulerSlice&) = delete;
  ShortSchedulerSlice& operator=(const ShortSchedulerSlice&) = delete;
  ~ShortSchedulerSlice() {
    if (restore_) ::syscall(SYS_sched_setattr, 0, &*restore_, 0);
  }

 private:
  // The kernel's struct sched_attr, first version.
  struct Attributes {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
  };
  static constexpr std::chrono::nanoseconds kSlice{100'000};  // the shortest the kernel takes
  std::optional<Attributes> restore_;
};

// Where a walk thread reads each file. The kernel copies a file from the
// page cache markedly faster (about a third less time, on the search's own
// reads) into a destination aligned to a cache line than into one a few
// bytes off it, as malloc's blocks are; and nothing is zero-filled first,
// unlike a string made longer.
class ReadBuffer {
 public:
  std::string_view view() const { return {data_.get(), size_}; }

  // The whole file, which may have grown since its size was read.
  bool read_all(int fd, std::size_t expected) {
    size_ = 0;
    // One byte more than expected shows a file that grew.
    if (!reserve(expected + 1)) return false;
    std::size_t have = 0;
    while (true) {
      if (have == capacity_ && !reserve(capacity_ * 2 + 4096, have)) return false;
      const ssize_t n = read_retrying(fd, data_.get() + have, capacity_ - have);
      if (n < 0) return false;
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
      // A regular file answers short only at its end.
      if (have == expected && have < capacity_) break;
    }
    size_ = have;
    return true;
  }

 private:
  static constexpr std::size_t kAlignment = 64;

  // Room for `bytes`, the first `keep` bytes kept; false when memory ran out.
  bool reserve(std::size_t bytes, std::size_t keep = 0) {
    if (bytes <= capacity_) return true;
    const std::size_t capacity = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    std::unique_ptr<char, Free> grown(static_cast<char*>(std::aligned_alloc(kAlignment, capacity)));
    if (!grown) return false;
    if (keep) std::memcpy(grown.get(), data_.get(), keep);
    data_ = std::move(grown);
    capacity_ = capacity;
    return true;
  }

  struct Free {
    void operator()(char* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Reads, tests and matches walked files on the walk's threads.
class SearchVisitor : public search::WalkVisitor {
 public:
  SearchVisitor(const LocalSearchJob& job, SearchMatcher& matcher, const std::string& root,
                const std::unordered_set<std::string>& buffer_paths, const std::optional<search::GlobSet>& include,
                const std::optional<search::GlobSet>& exclude, OutcomeQueue& queue,
                std::vector<HeapTopMark>& marks)
      : job_(job),
        matcher_(matcher),
        root_(root),
        buffer_paths_(buffer_paths),
        include_(include),
        exclude_(exclude),
        queue_(queue),
        limit_(effective_result_limit(job.options)),
        max_size_(effective_max_file_size(job.options)),
        marks_(marks),
        workers_(marks.size()) {}

  std::atomic<bool> stop{false};

  // Lets the walk's threads match, once the matcher has its machine code;
  // called by the sending thread as soon as it started the walk.
  void matcher_ready(bool compile) {
    if (compile) matcher_.regex.add_machine_code();
    matcher_ready_.store(true, std::memory_order_release);
    matcher_ready_.notify_all();
  }

  bool should_stop() override { return stop.load(std::memory_order_relaxed); }

  // Until the first batch is out, the walk is steered towards the files with
  // matches; after it, towards none: threads gathered where matches are
  // would find them faster than the sending thread sends them, and wait for
  // it, while the rest of the tree waits for them.
  bool seeking() override { return !batch_sent_.load(std::memory_order_relaxed); }

  bool error(unsigned worker, std::string_view path, std::string_view message) override {
    log::debug(log::kWorkspaceSearch, "entrada ignorada durante pesquisa local", {{"path", path}, {"error", message}});
    return add(worker, FileOutcome{FileOutcome::Failed, {}}) != search::Visit::Stop;
  }

  search::Visit file(unsigned worker, const search::WalkFile& file) override {
    if (stop.load(std::memory_order_relaxed)) return search::Visit::Stop;
    const std::string name(file.name);
    // Past a followed link the walked path may not be where the file is: the
    // kernel's path of the entry itself decides whether it lies in the root,
    // and the file is then read through that same entry.
    UniqueFd entry;
    std::string_view canonical = file.path;
    std::optional<std::filesystem::path> resolved;
    if (file.through_link) {
      entry.reset(::openat(file.dir_fd, name.c_str(), O_PATH | O_CLOEXEC | (file.link ? 0 : O_NOFOLLOW)));
      if (entry) resolved = local_detail::fd_final_path(entry.get());
      if (!resolved) return add(worker, FileOutcome{FileOutcome::Failed, {}});
      canonical = resolved->native();
    }
    if (!absolute_path_is_within(root_, canonical)) return add(worker, FileOutcome{FileOutcome::Failed, {}});
    if (!buffer_paths_.empty() && buffer_paths_.count(std::string(canonical))) return search::Visit::Missed;

    Worker& state = workers_[worker];
    const std::string_view relative_bytes = file.relative;
    const bool plain = text::is_valid_utf8(relative_bytes);
    std::string relative_storage;
    if (!plain) relative_storage = path_text(relative_bytes);
    const std::string_view relative = plain ? relative_bytes : std::string_view(relative_storage);
    if (!path_passes_globs(relative, include_, exclude_)) return search::Visit::Missed;

    // O_NONBLOCK: an entry that became a FIFO since it was listed must not
    // hold the open (and the search) until a writer comes.
    constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
    UniqueFd fd;
    if (entry) {
      local_detail::reopen(entry.get(), kReadFlags, fd);
    } else {
      fd.reset(::openat(file.dir_fd, name.c_str(), kReadFlags | O_CLOEXEC | O_NOFOLLOW));
    }
    struct stat st;
    if (!fd) {
      // Tell a file that is too large from one that cannot be read, as the
      // counters do when the size is looked at first.
      const bool measured = entry ? ::fstat(entry.get(), &st) == 0
                                  : ::fstatat(file.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (measured && static_cast<std::uint64_t>(st.st_size) > max_size_) {
        return add(worker, FileOutcome{FileOutcome::Large, {}});
      }
      return add(worker, FileOutcome{FileOutcome::Failed, {}});
    }
    if (::fstat(fd.get(), &st) != 0) return add(worker, FileOutcome{FileOutcome::Failed, {}});
    if (!S_ISREG(st.st_mode)) return search::Visit::Missed;
    if (static_cast<std::uint64_t>(st.st_size) > max_size_) return add(worker, FileOutcome{FileOutcome::Large, {}});
    const bool read = state.buffer.read_all(fd.get(), static_cast<std::size_t>(st.st_size));
    fd.reset();
    if (!read) return add(worker, FileOutcome{FileOutcome::Failed, {}});

    const std::string_view bytes = state.buffer.view();
    if (std::memchr(bytes.data(), 0, std::min(bytes.size(), kBinaryProbeBytes))) {
      return add(worker, FileOutcome{FileOutcome::Binary, {}});
    }
    if (!text::is_valid_utf8(bytes)) return add(worker, FileOutcome{FileOutcome::Binary, {}});

    FileOutcome outcome{FileOutcome::Scanned, {}};
    // The first files are read while the matcher is still being compiled.
    if (!matcher_ready_.load(std::memory_order_acquire)) matcher_ready_.wait(false, std::memory_order_acquire);
    WorkspaceSearchStats counted;
    counted.matches = std::min(collected_.load(std::memory_order_relaxed), limit_);
    // The path's bytes as walked: a match shows them as text (invalid bytes
    // replaced), and only a file with a match needs that text.
    collect_valid_text_matches(file.path, relative, bytes, WorkspaceEntrySource::Local, matcher_, job_.options,
                               counted, outcome.matches);
    // Only the first `limit_` matches of all the workers are ever sent: a
    // file keeps those it found within the count, the rest are dropped here
    // instead of waiting in the queue for the counting thread to drop them,
    // and once the count is full the walk has nothing left to find.
    if (const std::uint64_t found = outcome.matches.size()) {
      const std::uint64_t before = collected_.fetch_add(found, std::memory_order_relaxed);
      const std::uint64_t kept = before >= limit_ ? 0 : std::min(found, limit_ - before);
      if (kept < found) {
        outcome.matches.erase(outcome.matches.begin() + static_cast<std::ptrdiff_t>(kept), outcome.matches.end());
      }
      if (before + found >= limit_) stop.store(true, std::memory_order_relaxed);
    }
    return add(worker, std::move(outcome));
  }

  // The matches a walk thread made are freed by the counting thread, most
  // of them after the walk thread is gone.
  void finished(unsigned worker) override { marks_[worker] = HeapTopMark::take(); }

  // Sends what each worker still holds; called once the walk is over.
  void flush_all() {
    for (Worker& state : workers_) {
      if (!state.outbox.empty()) queue_.push(std::move(state.outbox));
      state.outbox.clear();
      state.outbox_matches = 0;
    }
  }

  // Told by the sending thread once the first batch went out.
  void batch_sent() { batch_sent_.store(true, std::memory_order_relaxed); }

  // The matches the walk must find for the sending thread to send its first
  // batch (it may hold some already, from the editor's buffers).
  void first_batch_after(std::uint64_t matches) { first_batch_ = std::max<std::uint64_t>(matches, 1); }

 private:
  struct Worker {
    ReadBuffer buffer;
    std::vector<FileOutcome> outbox;
    std::size_t outbox_matches = 0;
    bool handed_over = false;  // its processor, to the sending thread, once the first batch was found
  };

  // Outcomes are gathered and sent in bulk. Until the first batch is out, a
  // chunk goes at once when it holds matches, so the first results show
  // early; after that it waits for a batch's worth, since every chunk wakes
  // the sending thread, which then takes a processor from the walk. A file
  // with matches tells the walk so, which keeps its thread near it.
  search::Visit add(unsigned worker, FileOutcome outcome) {
    Worker& state = workers_[worker];
    const std::size_t matches = outcome.matches.size();
    state.outbox.push_back(std::move(outcome));
    state.outbox_matches += matches;
    const bool early = matches > 0 && !batch_sent_.load(std::memory_order_relaxed);
    if (early || state.outbox_matches >= kSearchBatchSize || state.outbox.size() >= 128) {
      std::vector<FileOutcome> chunk;
      chunk.swap(state.outbox);
      state.outbox_matches = 0;
      if (!queue_.push(std::move(chunk))) return search::Visit::Stop;
    }
    if (!state.handed_over && !batch_sent_.load(std::memory_order_relaxed) &&
        collected_.load(std::memory_order_relaxed) >= first_batch_) {
      hand_over(state);
    }
    if (stop.load(std::memory_order_relaxed)) return search::Visit::Stop;
    return matches > 0 ? search::Visit::Found : search::Visit::Missed;
  }

  // The first batch is found and waits for the sending thread. Woken while
  // the walk's threads keep every processor busy, that thread may wait for
  // one of them to use up its time slice (milliseconds; its own short slice
  // does not always get it in sooner), on whichever processor the scheduler
  // queued it: each walk thread gives up its processor once, so that it runs
  // at once wherever it waits.
  static void hand_over(Worker& state) {
    state.handed_over = true;
    ::sched_yield();
  }

  const LocalSearchJob& job_;
  SearchMatcher& matcher_;
  std::atomic<bool> matcher_ready_{false};
  const std::string& root_;
  const std::unordered_set<std::string>& buffer_paths_;
  const std::optional<search::GlobSet>& include_;
  const std::optional<search::GlobSet>& exclude_;
  OutcomeQueue& queue_;
  const std::uint64_t limit_;
  const std::uint64_t max_size_;
  std::vector<HeapTopMark>& marks_;
  std::vector<Worker> workers_;
  // Matches the workers kept so far, of every file.
  std::atomic<std::uint64_t> collected_{0};
  std::atomic<bool> batch_sent_{false};
  std::uint64_t first_batch_ = kSearchBatchSize;
};

class Search {
 public:
  explicit Search(const LocalSearchJob& job) : job_(job), start_(Clock::now()), limit_(effective_result_limit(job.options)) {}

  WorkspaceSearchStats run() {
    // Gone last, once every match, outcome and buffer of the search is freed
    // (a search can take tens of MiB): what the search freed goes back to the
    // system then, or later through the job's deferred release, the walk
    // threads' heaps' free tops included.
    struct Heaps {
      DeferredHeapRelease* deferred;
      std::vector<HeapTopMark> marks;
      ~Heaps() {
        if (deferred) {
          deferred->keep(std::move(marks));
        } else {
          release_free_memory(marks);
        }
      }
    } heaps{job_.heaps, {}};
    // Machine code for the pattern takes a while: without editor buffers to
    // search first, it is compiled while the walk starts.
    const bool compile_later = job_.buffers.empty();
    SearchMatcher matcher =
        build_search_matcher(job_.query, job_.options, compile_later ? MachineCode::Later : MachineCode::Now);
    const auto include = build_search_glob_set(job_.options.include, "include");
    const auto exclude = build_search_glob_set(job_.options.exclude, "exclude");
    std::error_code failure;
    const std::filesystem::path root = std::filesystem::canonical(job_.root, failure);
    if (failure) throw internal_error(fmt::format("workspace invalido: {}", io_error_from_code(failure).text));
    const std::string root_text = root.native();

    pending_.reserve(kSearchBatchSize);
    last_progress_ = Clock::now();
    std::unordered_set<std::string> buffer_paths;
    for (const SearchBufferSnapshot& buffer : job_.buffers) {
      if (const auto path = buffer_path_in_root(root, buffer.path)) buffer_paths.insert(path->native());
    }

    WorkspaceSearchEvent started = event(WorkspaceSearchEventKind::Started);
    started.engine = std::string(kLocalEngineLabel);
    send(started);

    for (const SearchBufferSnapshot& buffer : job_.buffers) {
      if (job_.token.is_cancelled()) return canceled();
      const auto path = buffer_path_in_root(root, buffer.path);
      if (!path) continue;
      const std::string relative = workspace_relative_path(root, *path);
      if (!path_passes_globs(relative, include, exclude)) continue;
      ++stats_.files_scanned;
      collect_text_matches(strip_verbatim_prefix(*path), relative, buffer.content,
                           buffer.dirty ? WorkspaceEntrySource::UnsavedBuffer : WorkspaceEntrySource::Local, matcher,
                           job_.options, stats_, pending_);
      flush(false);
      if (stats_.matches >= limit_) {
        stats_.limit_reached = true;
        return finish();
      }
    }

    // The root folder is the walk's first entry: a search cancelled before
    // it began ends here.
    if (job_.token.is_cancelled()) return canceled();

    const unsigned threads = job_.threads ? job_.threads : search::default_walk_threads();
    heaps.marks.resize(threads);
    OutcomeQueue queue;
    SearchVisitor visitor(job_, matcher, root_text, buffer_paths, include, exclude, queue, heaps.marks);
    if (batches_ > 0) visitor.batch_sent();
    visitor.first_batch_after(std::min<std::uint64_t>(kSearchBatchSize - pending_.size(), limit_ - stats_.matches));
    visitor_ = &visitor;
    struct Forget {
      SearchVisitor*& visitor;
      ~Forget() { visitor = nullptr; }
    } forget{visitor_};
    CancelRegistration wake = job_.token.on_cancel([&queue] { queue.wake(); });
    search::WalkSettings settings;
    settings.hidden = job_.options.search_hidden;
    settings.ignore_files = job_.options.use_ignore_files;
    settings.global_ignore = job_.options.use_ignore_files && job_.options.use_global_ignore_files;
    settings.follow_links = job_.options.follow_symlinks;
    settings.threads = threads;
    search::TreeWalk tree(root, settings, visitor);
    NamedThread walker("search-walker", [&] {
      tree.run();
      visitor.flush_all();
      queue.finish();
    });
    // However this ends (a sink that throws included), the walk's threads
    // are stopped and joined before anything they use goes away.
    struct WalkGuard {
      SearchVisitor& visitor;
      OutcomeQueue& queue;
      NamedThread& walker;
      ~WalkGuard() { stop(); }
      void stop() {
        if (!walker.joinable()) return;
        visitor.stop.store(true);
        queue.close();
        walker.join();
      }
    } guard{visitor, queue, walker};
    // This thread has nothing to send before the first files are read: it
    // reads the ignore files above the root while the walk's threads start,
    // then compiles the matcher while they go down to the first files.
    tree.prepare();
    visitor.matcher_ready(compile_later);
    // Set after the walker started: new threads take their creator's slice.
    const ShortSchedulerSlice slice;
    const auto stop_walk = [&] {
      guard.stop();
      wake.reset();
    };

    while (true) {
      auto chunk = queue.pop();
      if (!chunk) break;
      for (FileOutcome& outcome : *chunk) {
        if (job_.token.is_cancelled()) {
          stop_walk();
          return canceled();
        }
        take(outcome);
        if (stats_.matches >= limit_) {
          stats_.limit_reached = true;
          stop_walk();
          return finish();
        }
      }
    }
    stop_walk();
    // The walk stops early once it sees the token; that is a cancellation
    // even when no entry was left to notice it.
    if (job_.token.is_cancelled()) return canceled();
    return finish();
  }

 private:
  void take(FileOutcome& outcome) {
    switch (outcome.kind) {
      case FileOutcome::Failed: ++stats_.files_skipped; return;
      case FileOutcome::Large: ++stats_.large_skipped; return;
      case FileOutcome::Binary: ++stats_.binary_skipped; return;
      case FileOutcome::Scanned: break;
    }
    ++stats_.files_scanned;
    for (WorkspaceSearchMatch& match : outcome.matches) {
      if (stats_.matches >= limit_) break;
      pending_.push_back(std::move(match));
      ++stats_.matches;
    }
    flush(false);
    if (Clock::now() - last_progress_ >= kSearchProgressInterval.get()) {
      WorkspaceSearchEvent progress = event(WorkspaceSearchEventKind::Progress);
      progress.stats = stats_;
      progress.stats->duration_ms = elapsed_ms(start_);
      send(progress);
      last_progress_ = Clock::now();
    }
  }

  WorkspaceSearchEvent event(WorkspaceSearchEventKind kind) const {
    return new_workspace_search_event(job_.identity, job_.request_id, job_.generation, kind);
  }

  void send(const WorkspaceSearchEvent& event) const {
    if (job_.emit) job_.emit(event);
  }

  void flush(bool final) {
    if (pending_.empty()) return;
    if (pending_.size() < kSearchBatchSize && !final) return;
    WorkspaceSearchEvent batch = event(WorkspaceSearchEventKind::Batch);
    batch.matches = std::move(pending_);
    pending_.clear();
    pending_.reserve(kSearchBatchSize);
    send(batch);
    if (visitor_) visitor_->batch_sent();
    ++batches_;
  }

  WorkspaceSearchStats canceled() {
    stats_.duration_ms = elapsed_ms(start_);
    WorkspaceSearchEvent canceled = event(WorkspaceSearchEventKind::Canceled);
    canceled.stats = stats_;
    send(canceled);
    return stats_;
  }

  WorkspaceSearchStats finish() {
    flush(true);
    stats_.duration_ms = elapsed_ms(start_);
    stats_.truncated = stats_.limit_reached;
    WorkspaceSearchEventKind kind = WorkspaceSearchEventKind::Completed;
    if (stats_.limit_reached) {
      kind = WorkspaceSearchEventKind::Partial;
    } else if (stats_.matches == 0) {
      kind = WorkspaceSearchEventKind::NoMatch;
    }
    WorkspaceSearchEvent terminal = event(kind);
    terminal.stats = stats_;
    if (stats_.limit_reached) terminal.message = result_limit_message();
    send(terminal);
    return stats_;
  }

  const LocalSearchJob& job_;
  const Clock::time_point start_;
  const std::uint64_t limit_;
  Clock::time_point last_progress_;
  WorkspaceSearchStats stats_;
  std::vector<WorkspaceSearchMatch> pending_;
  std::size_t batches_ = 0;
  // The walk's visitor while it lives, told when a batch went out.
  SearchVisitor* visitor_ = nullptr;
};

}  // namespace

WorkspaceSearchStats run_local_workspace_search(const LocalSearchJob& job) { return Search(job).run(); }

std::string workspace_relative_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  if (!absolute_path_is_within(r, p)) return path_text(p);
  std::size_t cut = r.size();
  while (cut < p.size() && p[cut] == '/') ++cut;
  return path_text(std::string_view(p).substr(cut));
}

std::string result_limit_message() { return "O limite de resultados foi atingido; os resultados são parciais."; }

}  // namespace qv
