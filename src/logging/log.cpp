#include "logging/log.h"

#include <atomic>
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

void open_file(Sink& s) {
  if (s.file) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  if (s.config.log_dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(s.config.log_dir, ec);
  s.file_path = s.config.log_dir / s.config.file_name;
  s.file = std::fopen(s.file_path.c_str(), "ab");
  if (!s.file) return;
  s.file_size = std::filesystem::file_size(s.file_path, ec);
  if (ec) s.file_size = 0;
}

// Only one log file is kept: once the next line would pass the limit, the file
// starts over empty.
void write_file(Sink& s, const std::string& line) {
  if (!s.file) return;
  if (s.file_size + line.size() > s.config.max_file_bytes) {
    std::fclose(s.file);
    s.file = std::fopen(s.file_path.c_str(), "wb");
    s.file_size = 0;
    if (!s.file) return;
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
