#include "workspace_search/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/fd_io.h"
#include "workspace_search/ignore.h"
#include "runtime/named_thread.h"

namespace qv::search {
namespace {

// Ignore rules of one folder that has an ignore file or a ".git"; folders
// without either share their parent's node.
struct Level {
  std::shared_ptr<const Level> parent;
  std::size_t prefix = 0;  // length of the folder's path plus its separator
  std::optional<IgnoreRules> dot_ignore;
  std::optional<IgnoreRules> git_ignore;
  std::optional<IgnoreRules> git_exclude;
  bool has_git = false;
};

// Identity of the folders from the root down to a folder, kept while links
// are followed: a folder that is its own ancestor closes a loop.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Ancestor> parent;
};

// A folder the walk has open. Its subfolders are opened relative to it and
// without following a link (unless links are followed), so a folder swapped
// for a link on the way can only make that entry vanish, never lead outside.
class OpenDir {
 public:
  explicit OpenDir(DIR* dir) : dir_(dir) {}
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  ~OpenDir() { ::closedir(dir_); }
  DIR* dir() const { return dir_; }
  int fd() const { return ::dirfd(dir_); }

 private:
  DIR* dir_;
};

// A file a folder listed, to be handed to the visitor.
struct ListedFile {
  std::string name;
  bool link = false;  // a followed link
};

// Work waiting in the walk's queue: a folder to read, or a run of files
// that one folder listed. Both are reached through the open folder that
// listed them.
struct Job {
  std::shared_ptr<const OpenDir> parent;  // none for the root, opened by its path
  std::string name;                       // a folder's name in `parent`
  std::string path;                       // the folder's path; for files, their folder's
  std::shared_ptr<const Level> level;        // folders only
  std::shared_ptr<const Ancestor> ancestors;  // folders only
  std::vector<ListedFile> files;              // a run of files, in listing order; empty for a folder
  bool through_link = false;  // a followed link lies on the way
  bool link = false;          // a folder that is itself a link being followed
};

// Files are handed out in runs of at most this many: the threads share a
// large folder's files, while the files of a folder of ordinary size stay
// with one thread (two threads opening files through one folder contend for
// it in the kernel) and the queue's lock is taken once a run.
constexpr std::size_t kFilesPerJob = 128;

// The two ends of the queue, each worked like a stack: what a folder lists
// goes back to the end its folder was taken from. The newest end yields the
// entries of the most recently listed folder, the last listed first, so
// that its threads go deep at once, where most files of a source tree lie;
// the oldest end yields what was listed first, a folder's files before its
// subfolders, in listing order. Either order alone leaves some tree to the
// end: deep first, the files and folders listed before a large branch wait
// for that whole branch; files first, a large deep branch waits for every
// shallow folder.
enum class End : unsigned char { Newest, Oldest };

// A thread starts at the newest end and moves to the other one after this
// many files in a row that the visitor did not look for (leaving the rest of
// the run it was reading where it took it), so threads stay where files are
// found and leave a branch that has none: the first results come from
// wherever they lie, and a branch without any costs each thread that enters
// it only this many files. Once the visitor has its first finds, threads
// stay where they are: gathered where the finds are, they would only find
// more of them than can be handled at once.
constexpr std::size_t kMissesBeforeMove = 32;
// A thread that found nothing at the end it moved to goes back and gives
// the end it came from twice as many misses before it tries again, up to
// this many: finds may lie far apart in the one part of the tree that has
// them, and each try elsewhere costs a thread kMissesBeforeMove files.
constexpr std::size_t kMostMissesBeforeMove = 32 * kMissesBeforeMove;

// Where one thread takes its work, and how long it stays there.
class Place {
 public:
  End end() const { return end_; }
  bool moving() const { return misses_ >= patience_[slot(end_)]; }

  void saw(Visit visit) {
    if (visit == Visit::Found) {
      misses_ = 0;
      found_ = true;
    } else {
      ++misses_;
    }
  }

  void move() {
    const End other = end_ == End::Newest ? End::Oldest : End::Newest;
    std::size_t& patience = patience_[slot(other)];
    // Finds here: the thread soon comes back from the other end. None: the
    // other end is the better one, and the thread stays there longer.
    patience = found_ ? kMissesBeforeMove : std::min(patience * 2, kMostMissesBeforeMove);
    end_ = other;
    misses_ = 0;
    found_ = false;
  }

 private:
  static std::size_t slot(End end) { return end == End::Newest ? 0 : 1; }

  End end_ = End::Newest;
  std::size_t misses_ = 0;  // files in a row the visitor did not look for
  bool found_ = false;      // a find since the thread came to this end
  std::size_t patience_[2] = {kMissesBeforeMove, kMissesBeforeMove};  // the misses each end is given
};

struct RawEntry {
  std::string name;
  unsigned char type;
};

std::string error_text(int error) {
  char buffer[256];
  return fmt::format("{} (os error {})", strerror_r(error, buffer, sizeof buffer), error);
}

std::optional<std::string> read_at(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  // What could be read before a failure is what the file says.
  read_whole_fd(fd, out);
  ::close(fd);
  return out;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::size_t prefix_of(const std::string& dir) { return dir == "/" ? 1 : dir.size() + 1; }

}  // namespace

class Walk {
 public:
  Walk(const std::filesystem::path& root, const WalkSettings& settings, WalkVisitor& visitor)
      : root_(root.native()), settings_(settings), visitor_(visitor) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    root_prefix_ = prefix_of(root_);
  }

  // Until the root is handed out, the setup counts as a folder in work, so
  // the threads wait for it instead of finding the walk over; however it
  // ends, it ends that turn.
  void prepare() {
    struct Done {
      Walk& walk;
      ~Done() { walk.setup_done(); }
    } done{*this};
    std::shared_ptr<const Level> level;
    if (settings_.ignore_files) {
      level = parent_levels();
      if (settings_.global_ignore) load_global();
    }
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{nullptr, {}, root_, level, nullptr, {}, false, false});
  }

  // With `prepare_here`, the helpers start while this thread prepares.
  void run(bool prepare_here) {
    helpers_.resize(std::max(1u, settings_.threads) - 1);
    struct Joiner {
      Walk& walk;
      ~Joiner() {
        walk.setup_done();
        {
          // Every handle is set before any thread is joined, so the helpers
          // all live at once, each on a thread of its own.
          std::unique_lock lock(walk.mutex_);
          walk.changed_.wait(lock, [&] { return walk.helpers_settled_ == walk.helpers_.size(); });
        }
        for (auto& helper : walk.helpers_) helper.join();
      }
    } joiner{*this};
    start_helper(1);
    if (prepare_here) prepare();
    worker(0);
  }

 private:
  // The ignore files of the folders above the root, outermost first.
  std::shared_ptr<const Level> parent_levels() {
    std::vector<std::string> ancestors;
    std::filesystem::path at = std::filesystem::path(root_).parent_path();
    std::filesystem::path previous;
    while (!at.empty() && at != previous) {
      ancestors.push_back(at.native());
      previous = at;
      at = at.parent_path();
    }
    std::shared_ptr<const Level> level;
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      const bool has_git = ::fstatat(fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0;
      const bool has_ignore = ::faccessat(fd, ".ignore", F_OK, 0) == 0;
      const bool has_gitignore = ::faccessat(fd, ".gitignore", F_OK, 0) == 0;
      if (has_git || has_ignore || has_gitignore) {
        level = load_level(fd, *it, level, has_ignore, has_gitignore, has_git, has_git && S_ISDIR(st.st_mode));
      }
      ::close(fd);
    }
    return level;
  }

  void load_global() {
    const auto path = global_excludes_path();
    if (!path) return;
    const auto text = read_at(AT_FDCWD, path->c_str());
    if (!text) return;
    std::size_t bad = 0;
    IgnoreRules rules = IgnoreRules::parse(*text, &bad);
    if (bad) setup_errors_.push_back({path->native(), "linhas invalidas no arquivo de exclusoes global"});
    if (!rules.empty()) global_ = std::move(rules);
  }

  std::shared_ptr<const Level> load_level(int fd, const std::string& dir, std::shared_ptr<const Level> parent,
                                          bool has_ignore, bool has_gitignore, bool has_git, bool git_is_dir,
                                          std::optional<unsigned> worker = std::nullopt) {
    auto level = std::make_shared<Level>();
    level->parent = std::move(parent);
    level->prefix = prefix_of(dir);
    level->has_git = has_git;
    const auto load = [&](const char* name, std::optional<IgnoreRules>& into) {
      const auto text = read_at(fd, name);
      if (!text) return;
      std::size_t bad = 0;
      IgnoreRules rules = IgnoreRules::parse(*text, &bad);
      if (bad) {
        // The setup (no walk thread) may run on a thread that is none of
        // the walk's: what it found is told by the thread that takes the root.
        std::string path = join(dir, name);
        if (!worker) {
          setup_errors_.push_back({std::move(path), "linhas invalidas no arquivo de exclusoes"});
        } else {
          visitor_.error(*worker, path, "linhas invalidas no arquivo de exclusoes");
        }
      }
      if (!rules.empty()) into = std::move(rules);
    };
    if (has_ignore) load(".ignore", level->dot_ignore);
    if (has_gitignore) load(".gitignore", level->git_ignore);
    if (has_git) {
      if (git_is_dir) {
        load(".git/info/exclude", level->git_exclude);
      } else if (const auto link = read_at(fd, ".git")) {
        // A linked work tree or submodule: ".git" names the git folder.
        std::string_view text = *link;
        if (text.starts_with("gitdir:")) {
          text.remove_prefix(7);
          while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
          std::filesystem::path git_dir(std::string{text});
          if (git_dir.is_relative()) git_dir = std::filesystem::path(dir) / git_dir;
          const std::string exclude = (git_dir / "info" / "exclude").native();
          load(exclude.c_str(), level->git_exclude);
        }
      }
    }
    return level;
  }

  IgnoreMatch ignored(const Level* level, const std::string& path, std::string_view name, bool is_dir) const {
    IgnoreMatch git_ignore = IgnoreMatch::None;
    IgnoreMatch git_exclude = IgnoreMatch::None;
    bool saw_git = false;
    for (const Level* at = level; at; at = at->parent.get()) {
      const std::string_view relative = std::string_view(path).substr(at->prefix);
      if (at->dot_ignore) {
        // ".ignore" rules outrank every git rule, the nearest file first.
        const IgnoreMatch m = at->dot_ignore->matched(relative, name, is_dir);
        if (m != IgnoreMatch::None) return m;
      }
      if (!saw_git) {
        if (git_ignore == IgnoreMatch::None && at->git_ignore) git_ignore = at->git_ignore->matched(relative, name, is_dir);
        if (git_exclude == IgnoreMatch::None && at->git_exclude) {
          git_exclude = at->git_exclude->matched(relative, name, is_dir);
        }
      }
      saw_git = saw_git || at->has_git;
    }
    if (git_ignore != IgnoreMatch::None) return git_ignore;
    if (git_exclude != IgnoreMatch::None) return git_exclude;
    if (global_) return global_->matched(std::string_view(path).substr(root_prefix_), name, is_dir);
    return IgnoreMatch::None;
  }

  // Each helper starts the next one before it takes work, so this thread
  // goes on to the ignore files and the root after starting one helper
  // instead of all of them in turn.
  void start_helper(unsigned index) {
    if (index > helpers_.size()) return;
    std::size_t settled = 1;
    try {
      helpers_[index - 1] = NamedThread("search-walk", [this, index] {
        start_helper(index + 1);
        worker(index);
      });
    } catch (...) {
      // The system refused a thread: the walk goes on with those it has,
      // and the helpers after this one are not tried.
      settled = helpers_.size() - index + 1;
    }
    std::lock_guard lock(mutex_);
    helpers_settled_ += settled;
    changed_.notify_all();
  }

  // Ends the setup's turn as a folder in work, once.
  void setup_done() {
    std::lock_guard lock(mutex_);
    if (!setting_up_) return;
    setting_up_ = false;
    --active_;
    changed_.notify_all();
  }

  bool stopping() {
    if (stop_.load(std::memory_order_relaxed)) return true;
    if (visitor_.should_stop()) {
      stop();
      return true;
    }
    return false;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stop_.store(true);
    changed_.notify_all();
  }

  // Work is taken from one end of the shared queue (see End), and what a
  // folder lists goes back to that end: every thread works on the most
  // recently listed entries at its end, instead of one thread going through
  // a large folder's files while the others wait for its subfolders.
  void worker(unsigned index) {
    bool busy = false;
    Place place;
    std::string path;
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        if (busy) {
          busy = false;
          --active_;
          if (active_ == 0 && queue_.empty()) changed_.notify_all();
        }
        changed_.wait(lock, [&] { return !queue_.empty() || active_ == 0 || stop_.load(); });
        if (stop_.load() || queue_.empty()) {
          changed_.notify_all();
          break;
        }
        if (place.moving() && visitor_.seeking()) place.move();
        if (place.end() == End::Newest) {
          job = std::move(queue_.back());
          queue_.pop_back();
        } else {
          job = std::move(queue_.front());
          queue_.pop_front();
        }
        ++active_;
        busy = true;
      }
      if (job.files.empty()) {
        process(index, job, place.end());
      } else {
        visit(index, job, place, path);
      }
    }
    visitor_.finished(index);
  }

  // A thread that is to move leaves the rest of its run where it took it.
  void visit(unsigned worker, Job& job, Place& place, std::string& path) {
    for (std::size_t i = 0; i < job.files.size(); ++i) {
      if (stopping()) return;
      if (place.moving() && visitor_.seeking()) {
        job.files.erase(job.files.begin(), job.files.begin() + static_cast<std::ptrdiff_t>(i));
        give_back(std::move(job), place.end());
        return;
      }
      const ListedFile& listed = job.files[i];
      path = join(job.path, listed.name);
      const WalkFile file{job.parent->fd(), listed.name, path, std::string_view(path).substr(root_prefix_),
                          job.through_link || listed.link, listed.link};
      const Visit visit = visitor_.file(worker, file);
      if (visit == Visit::Stop) {
        stop();
        return;
      }
      place.saw(visit);
    }
  }

  // Puts a job back at the end it was taken from, to be taken next there.
  void give_back(Job job, End end) {
    std::lock_guard lock(mutex_);
    if (end == End::Newest) {
      queue_.push_back(std::move(job));
    } else {
      queue_.push_front(std::move(job));
    }
    changed_.notify_all();
  }

  bool report_error(unsigned worker, std::string_view path, std::string_view message) {
    if (!visitor_.error(worker, path, message)) {
      stop();
      return false;
    }
    return true;
  }

  static int open_dir(const Job& job) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!job.parent) return ::open(job.path.c_str(), flags);
    return ::openat(job.parent->fd(), job.name.c_str(), flags | (job.link ? 0 : O_NOFOLLOW));
  }

  void process(unsigned worker, Job& job, End end) {
    if (stopping()) return;
    if (!job.parent) {
      for (const auto& [path, message] : setup_errors_) {
        if (!report_error(worker, path, message)) return;
      }
    }
    const int fd = open_dir(job);
    job.parent.reset();
    if (fd < 0) {
      report_error(worker, job.path, error_text(errno));
      return;
    }
    DIR* raw_dir = ::fdopendir(fd);
    if (!raw_dir) {
      const int error = errno;
      ::close(fd);
      report_error(worker, job.path, error_text(error));
      return;
    }
    // Shared with the subfolders' jobs, which open themselves through it.
    auto self = std::make_shared<const OpenDir>(raw_dir);
    DIR* dir = self->dir();

    std::shared_ptr<const Ancestor> ancestors = job.ancestors;
    if (settings_.follow_links) {
      struct stat st;
      if (::fstat(fd, &st) == 0) {
        for (const Ancestor* at = ancestors.get(); at; at = at->parent.get()) {
          if (at->dev == st.st_dev && at->ino == st.st_ino) {
            report_error(worker, job.path, "laco de links simbolicos encontrado");
            return;
          }
        }
        ancestors = std::make_shared<const Ancestor>(Ancestor{st.st_dev, st.st_ino, ancestors});
      }
    }

    std::vector<RawEntry> entries;
    bool has_ignore = false, has_gitignore = false, has_git = false;
    unsigned char git_type = DT_UNKNOWN;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (name[0] == '.') {
        if (std::strcmp(name, ".ignore") == 0) has_ignore = true;
        if (std::strcmp(name, ".gitignore") == 0) has_gitignore = true;
        if (std::strcmp(name, ".git") == 0) {
          has_git = true;
          git_type = entry->d_type;
        }
      }
      entries.push_back(RawEntry{name, entry->d_type});
    }
    if (errno != 0) {
      if (!report_error(worker, job.path, error_text(errno))) return;
    }

    std::shared_ptr<const Level> level = job.level;
    if (settings_.ignore_files && (has_ignore || has_gitignore || has_git)) {
      bool git_is_dir = git_type == DT_DIR;
      if (has_git && git_type == DT_UNKNOWN) {
        struct stat st;
        git_is_dir = ::fstatat(fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      level = load_level(fd, job.path, level, has_ignore, has_gitignore, has_git, git_is_dir, worker);
    }

    // In listing order, the files in runs: a folder breaks a run where it is
    // listed when the jobs go to the newest end, while for the oldest end the
    // subfolders come after all the files.
    std::vector<Job> jobs;
    std::vector<Job> folders;
    const bool files_first = end == End::Oldest;
    std::string path;
    for (RawEntry& entry : entries) {
      if (stopping()) return;
      path = join(job.path, entry.name);
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (!report_error(worker, path, error_text(errno))) return;
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      const bool is_link = type == DT_LNK;
      if (is_link) {
        if (!settings_.follow_links) continue;
        struct stat st;
        if (::fstatat(fd, entry.name.c_str(), &st, 0) != 0) {
          if (!report_error(worker, path, error_text(errno))) return;
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type != DT_DIR && type != DT_REG) continue;
      const bool is_dir = type == DT_DIR;

      IgnoreMatch match = IgnoreMatch::None;
      if (level || global_) match = ignored(level.get(), path, entry.name, is_dir);
      if (match == IgnoreMatch::Ignore) continue;
      if (match == IgnoreMatch::None && !settings_.hidden && entry.name[0] == '.') continue;

      if (is_dir) {
        (files_first ? folders : jobs)
            .push_back(Job{self, std::move(entry.name), path, level, ancestors, {}, job.through_link || is_link,
                           is_link});
        continue;
      }
      if (jobs.empty() || jobs.back().files.empty() || jobs.back().files.size() == kFilesPerJob) {
        jobs.push_back(Job{self, {}, job.path, nullptr, nullptr, {}, job.through_link, false});
      }
      jobs.back().files.push_back(ListedFile{std::move(entry.name), is_link});
    }
    for (Job& folder : folders) jobs.push_back(std::move(folder));

    if (!jobs.empty()) {
      std::lock_guard lock(mutex_);
      if (end == End::Newest) {
        // What was listed last is taken next.
        for (Job& next : jobs) queue_.push_back(std::move(next));
      } else {
        // The first run of files is taken next, the last subfolder last.
        for (auto next = jobs.rbegin(); next != jobs.rend(); ++next) queue_.push_front(std::move(*next));
      }
      changed_.notify_all();
    }
  }

  std::string root_;
  std::size_t root_prefix_ = 0;
  WalkSettings settings_;
  WalkVisitor& visitor_;
  std::optional<IgnoreRules> global_;
  // What the setup could not read, for the thread that takes the root.
  std::vector<std::pair<std::string, std::string>> setup_errors_;
  std::vector<NamedThread> helpers_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::size_t active_ = 1;  // the setup, until it is done
  // Helpers whose handles are set (or that were given up).
  std::size_t helpers_settled_ = 0;
  bool setting_up_ = true;
  std::atomic<bool> stop_{false};
};

void walk(const std::filesystem::path& root, const WalkSettings& settings, WalkVisitor& visitor) {
  Walk(root, settings, visitor).run(true);
}

TreeWalk::TreeWalk(const std::filesystem::path& root, const WalkSettings& settings, WalkVisitor& visitor)
    : walk_(std::make_unique<Walk>(root, settings, visitor)) {}

TreeWalk::~TreeWalk() = default;

void TreeWalk::prepare() { walk_->prepare(); }

void TreeWalk::run() { walk_->run(false); }

unsigned default_walk_threads() {
  // The processors this process may run on, not all the machine has: under
  // an affinity mask (taskset, a container's cpuset) threads beyond it only
  // take turns, and the thread that sends the results waits behind them.
  unsigned cores = 0;
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp(cores == 0 ? 2u : cores, 1u, 12u);
}

}  // namespace qv::search
