#include "logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

namespace qv::log {
namespace {

struct Sink {
  std::mutex mutex;
  // Read without the mutex so that disabled levels cost one atomic load.
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::atomic<bool> capturing{false};
  Config config;
  std::filesystem::path file_path;
  std::FILE* file = nullptr;
  std::uintmax_t file_size = 0;
  std::vector<Record>* capture = nullptr;
};

// Never destroyed: threads still at work when the process exits (the task
// pool's) may log to the end.
Sink& sink() {
  static Sink* const instance = new Sink();
  return *instance;
}

std::string timestamp_prefix() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "[%Y-%m-%d][%H:%M:%S]", &utc);
  return buffer;
}

// The file is the user's alone (0600, one of an earlier version narrowed to
// that) and is never reached through a link: the folder and the file are
// each opened without following one, the file from the folder's own
// descriptor. Anything else at those names leaves the log without a file.
std::FILE* open_log_file(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return nullptr;
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  ::close(folder);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "ab");
  if (!file) ::close(fd);
  return file;
}

void open_file(Sink& s) {
  if (s.file) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  if (s.config.log_dir.empty()) return;
  s.file_path = s.config.log_dir / s.config.file_name;
  s.file = open_log_file(s.config.log_dir, s.config.file_name);
  if (!s.file) return;
  struct stat info {};
  s.file_size = ::fstat(::fileno(s.file), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
}

// Only one log file is kept: once the next line would pass the limit, the file
// starts over empty, the same file emptied in place rather than made again by
// its name.
void write_file(Sink& s, const std::string& line) {
  if (!s.file) return;
  if (s.file_size + line.size() > s.config.max_file_bytes) {
    std::fflush(s.file);
    if (::ftruncate(::fileno(s.file), 0) != 0) {
      std::fclose(s.file);
      s.file = nullptr;
      return;
    }
    s.file_size = 0;
  }
  std::fwrite(line.data(), 1, line.size(), s.file);
  std::fflush(s.file);
  s.file_size += line.size();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string Record::text() const {
  std::string out = message;
  for (const auto& [name, value] : fields) {
    out += ' ';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

const std::string* Record::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

void configure(const Config& config) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.config = config;
  s.level = static_cast<int>(config.level);
  open_file(s);
}

bool enabled(Level level) {
  const Sink& s = sink();
  return s.capturing.load(std::memory_order_relaxed) || static_cast<int>(level) <= s.level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  const bool admitted = static_cast<int>(level) <= static_cast<int>(s.config.level);
  if (!admitted && !s.capture) return;
  Record record{level, std::string(target), std::string(message), {}};
  record.fields.reserve(fields.size());
  for (const Field& field : fields) record.fields.emplace_back(std::string(field.name), field.value);
  if (s.capture) s.capture->push_back(record);
  if (!admitted) return;

  std::string line = timestamp_prefix();
  line += '[';
  line += level_name(level);
  line += "][";
  line += target;
  line += "] ";
  line += record.text();
  line += '\n';
  switch (s.config.console) {
    case Console::Stdout:
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      break;
    case Console::Stderr:
      std::fwrite(line.data(), 1, line.size(), stderr);
      break;
    case Console::None:
      break;
  }
  write_file(s, line);
}

Capture::Capture() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.capture = new std::vector<Record>();
  s.capturing = true;
}

Capture::~Capture() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  delete s.capture;
  s.capture = nullptr;
  s.capturing = false;
}

std::vector<Record> Capture::records() const {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  return s.capture ? *s.capture : std::vector<Record>{};
}

std::vector<Record> Capture::with_message(std::string_view message) const {
  std::vector<Record> out;
  for (auto& record : records()) {
    if (record.message == message) out.push_back(std::move(record));
  }
  return out;
}

void Capture::clear() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.capture) s.capture->clear();
}

}  // namespace qv::log
