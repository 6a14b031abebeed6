// Find-in-files beside ripgrep: a generated tree of 100,000 files (or any
// folder given with --tree), or trees holding copies of a real folder
// (--copies 1,4: /usr/include unless --source names another), the same
// searches run by both with warm caches,
// each writing its JSON stream to a pipe. Reported per search: median wall
// time (to the last bytes of the stream), CPU time (user + system), time to
// the first batch of matches (for rg: its first match, and its 32nd, which
// is when a batch of ours can first be full), peak resident memory and the
// number of matches (both must agree).
//
// rg is a command: starting its process is part of every search it runs,
// so its times count from the spawn. The application is started once and
// runs every search in its own warm process; a fresh process per search
// would charge each search with loading the application's libraries, which
// a user never waits for. So our side is a process that starts, says it is
// ready and waits; its times (and CPU) count from the moment it is told to
// search. Its start-up is printed apart, on a line of its own ("+ours").
//
// Every side runs pinned to the same processors (--cpus, as taskset -c
// takes them; by default four of those this process may use; "none" leaves
// them free), in interleaved rounds; the ratios are of the medians, printed
// with the load average before and after each search's rounds. Other builds
// of this bench (--build LABEL=PATH, repeatable) run as sides of their own
// in the same rounds, their --run child searching as theirs does.
//
// The generated tree holds rare words: its searches are sparse. A real
// source tree is searched for "static inline" (--searches picks others by
// name), which most headers hold: thousands of matches a copy, where what
// each match costs from reading to its batch shows. --shapes runs the
// shapes of tree a walk must serve early (dense: a copy of --source; sparse:
// the generated tree; medium: 20,000 small files with a match every 300
// lines; shallow and beside: matches near the root beside large branches
// without any), kept under --trees DIR for later runs when given. A
// generated tree is one draw of where its matches lie: --seeds 1,2,3 runs
// each generated shape on those draws too and prints each build's paired
// ratios over them. On the sparse tree a first batch needs some 2,900 files
// read, and which of them hold matches varies by a fifth from one order to
// another on any draw; the even shape (the sparse tree with its word in one
// file of each folder) leaves no order luckier than another, so what it
// shows is what the walk itself costs before its first batch.
//
//   bench_workspace_search [--tree DIR] [--files N] [--runs N] [--cpus LIST] [--searches NAME,...]
//   bench_workspace_search --copies LIST [--source DIR] [--runs N] [--cpus LIST] [--searches NAME,...]
//   bench_workspace_search --shapes dense,sparse,even,medium,shallow,beside [--trees DIR] [--build LABEL=PATH]...
//                          [--seeds LIST] [--runs N] [--cpus LIST]
//   bench_workspace_search --run ROOT QUERY MODE   (one search, used by the above)
//   bench_workspace_search --generate DIR N        (only writes a tree, for profiling)
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cpu_list.h"
#include "json/write.h"
#include "workspace_search/engine.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Search {
  const char* name;
  const char* query;
  const char* mode;  // literal | smart | regex | word
  std::vector<std::string> rg_flags;
};

const Search kSearches[] = {
    {"literal", "needle", "literal", {"-s", "-F"}},
    {"smart-case", "quux", "smart", {"-S", "-F"}},
    {"regex", "fo+[a-z]*\\d{2}", "regex", {"-s"}},
    {"whole-word", "bar", "word", {"-s", "-w", "-F"}},
    // No literal prefix: every word start is a candidate.
    {"regex-inner", "\\w+_id_\\d{3}", "regex", {"-s"}},
    // Most C headers hold it, many of them hundreds of times.
    {"dense", "static inline", "literal", {"-s", "-F"}},
};

// The shapes of tree a walk meets: a first batch is early on each only when
// the walk reaches matching files early on each.
struct Shape {
  const char* name;
  const char* what;
  const char* search;
};

const Shape kShapes[] = {
    {"dense", "a copy of the source folder (/usr/include): matches in most files, a few deep folders", "dense"},
    {"sparse", "100,000 generated files in 1,000 folders, a rare word", "literal"},
    {"even", "the sparse tree with the rare word in one file of each folder: no order is luckier", "literal"},
    {"medium", "20,000 small files, 20 x 20 folders of 50, a match on about one line in 300", "literal"},
    {"shallow", "400 files with matches in the root beside 20,000 without in ten deep branches", "literal"},
    {"beside", "400 files with matches in a folder listed before ten deep branches without", "literal"},
};

bool chosen(const std::string& list, const char* name) {
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (list.compare(at, end - at, name) == 0) return true;
    at = end + 1;
  }
  return false;
}

qv::WorkspaceSearchOptions options_for(const std::string& mode) {
  qv::WorkspaceSearchOptions options;
  options.max_results = 100000;
  options.context_lines = 1;
  options.case_mode = qv::SearchCaseMode::Sensitive;
  if (mode == "smart") options.case_mode = qv::SearchCaseMode::Smart;
  if (mode == "regex") options.regex = true;
  if (mode == "word") options.whole_word = true;
  return options;
}

double cpu_ms_of(const struct rusage& usage) {
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

constexpr char kReady[] = "ready\n";

// The child side: one search, its events as JSON lines on stdout, written
// as the application writes them. It starts, writes kReady and runs the
// search when a byte arrives on stdin.
int run_one(const char* root, const char* query, const char* mode) {
  // Not zero-filled: a search that sends a few lines touches a few pages.
  const std::unique_ptr<char[]> buffer(new char[1 << 20]);
  std::setvbuf(stdout, buffer.get(), _IOFBF, 1 << 20);
  qv::LocalSearchJob job;
  job.root = std::filesystem::canonical(root);
  job.query = query;
  job.options = options_for(mode);
  std::string line;
  job.emit = [&](const qv::WorkspaceSearchEvent& event) {
    line.clear();
    qv::json::append_compact(line, qv::event_to_json(event));
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (event.kind == qv::WorkspaceSearchEventKind::Batch) std::fflush(stdout);
  };
  std::fputs(kReady, stdout);
  std::fflush(stdout);
  char go;
  if (::read(0, &go, 1) != 1) return 1;
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const auto stats = qv::run_local_workspace_search(job);
  std::fflush(stdout);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  std::fprintf(stderr, "matches=%llu cpu=%.3f\n", static_cast<unsigned long long>(stats.matches),
               cpu_ms_of(after) - cpu_ms_of(before));
  return 0;
}

struct Measure {
  double wall_ms = 0;
  double first_ms = -1;
  double batch_ms = -1;  // rg: when its 32nd match is out, the size of our first batch
  long peak_kib = 0;
  double cpu_ms = 0;  // user + system
  double startup_ms = 0;  // ours: from the spawn to its ready line
  std::uint64_t matches = 0;
};

// The processors both sides run on, when they are pinned.
cpu_set_t g_pinned;
bool g_pin = false;

// Spawns `argv`, reads its stdout to the end, notes when `marker` first
// shows up, counts rg's submatches or takes our count from stderr. Our side
// is told to search once it is ready, and its times count from then.
Measure measure(const std::vector<std::string>& argv, const std::filesystem::path& cwd, const char* marker, bool ours) {
  int out[2], err[2], in[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(in) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  // rg keeps the stdin it was given: a pipe there would be what it searches.
  if (ours) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  // As taskset does: the child starts with the mask, so it sizes its thread
  // pool by it; this process goes back to its own mask to read the pipes.
  cpu_set_t own;
  if (g_pin) {
    ::sched_getaffinity(0, sizeof own, &own);
    ::sched_setaffinity(0, sizeof g_pinned, &g_pinned);
  }
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  if (g_pin) ::sched_setaffinity(0, sizeof own, &own);
  if (spawned != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  Measure m;
  std::string pending;
  std::vector<char> buffer(1 << 16);
  if (ours) {
    const std::size_t ready = sizeof kReady - 1;
    while (pending.size() < ready) {
      const ssize_t n = ::read(out[0], buffer.data(), ready - pending.size());
      if (n <= 0) break;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (pending != kReady) {
      std::fprintf(stderr, "the search process did not get ready\n");
      std::exit(1);
    }
    pending.clear();
    const auto ready_at = Clock::now();
    m.startup_ms = std::chrono::duration<double, std::milli>(ready_at - start).count();
    start = ready_at;
    if (::write(in[1], "g", 1) != 1) std::abort();
  }
  ::close(in[1]);
  auto last_data = start;
  const std::string submatch = "{\"match\":{\"text\"";
  while (true) {
    const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    last_data = Clock::now();
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    if (m.first_ms < 0 && pending.find(marker) != std::string::npos) {
      m.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    const std::size_t complete = pending.rfind('\n');
    if (complete == std::string::npos) continue;
    if (!ours) {
      for (std::size_t at = pending.find(submatch); at < complete; at = pending.find(submatch, at + 1)) ++m.matches;
      if (m.batch_ms < 0 && m.matches >= qv::kSearchBatchSize) {
        m.batch_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
    }
    pending.erase(0, complete + 1);
  }
  std::string errors;
  while (true) {
    const ssize_t n = ::read(err[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    errors.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  m.wall_ms = std::chrono::duration<double, std::milli>(last_data - start).count();
  m.peak_kib = usage.ru_maxrss;
  m.cpu_ms = cpu_ms_of(usage);
  if (ours) {
    const auto at = errors.find("matches=");
    if (at != std::string::npos) m.matches = std::strtoull(errors.c_str() + at + 8, nullptr, 10);
    const auto cpu = errors.find("cpu=");
    if (cpu != std::string::npos) m.cpu_ms = std::strtod(errors.c_str() + cpu + 4, nullptr);
  }
  return m;
}

// One line of 2 to 11 words drawn from `words`.
template <std::size_t N>
void append_line(std::string& text, std::mt19937& random, const char* const (&words)[N]) {
  const int count = 2 + static_cast<int>(random() % 10);
  for (int w = 0; w < count; ++w) {
    if (w) text += ' ';
    text += words[random() % N];
  }
}

// With `one_per_folder`, the searched word ("needle") is in exactly one
// text file of each folder, at a place drawn apart from the text: the
// matches are then as far apart in every order of the walk, and the time to
// the first batch shows what the walk costs, not which order a draw favours.
void generate_tree(const std::filesystem::path& root, int files, unsigned seed = 42, bool one_per_folder = false) {
  std::mt19937 random(seed);
  const int folders = std::min(files, 1000);
  std::vector<int> carrier(static_cast<std::size_t>(folders));
  std::mt19937 placing(seed + 1);
  for (int& at : carrier) at = static_cast<int>(placing() % static_cast<unsigned>(std::max(1, files / folders)));
  // Common words hold near misses of every query (foobar, barn, bar_x, fooo);
  // the words the searches look for are sprinkled in rarely, so that no
  // search reaches the 100,000-result limit.
  const char* common[] = {"the", "of", "and", "value", "return", "int", "string", "if", "else", "for", "while", "map",
                          "vector", "data", "result", "error", "index", "count", "foo", "foobar", "barn", "bar_x",
                          "fooo", "quu", "ação", "κόσμος", "//", "{", "}", "(", ")", "=", ";", "x1"};
  const char* rare[] = {"needle", "quux", "Quux", "QUUX", "foo12", "fooo99x", "bar", "Bar"};
  std::ofstream(root / ".gitignore") << "ignored/\n*.tmp\n";
  std::string text;
  for (int i = 0; i < files; ++i) {
    const auto dir = root / ("d" + std::to_string(i % 10)) / ("s" + std::to_string((i / 10) % 10)) /
                     ("t" + std::to_string((i / 100) % 10));
    std::filesystem::create_directories(dir);
    text.clear();
    const int lines = 20 + static_cast<int>(random() % 100);
    for (int l = 0; l < lines; ++l) {
      append_line(text, random, common);
      const auto dice = random() % 2000;
      if (dice < 7) {
        text += ' ';
        text += rare[1 + dice];  // quux ... Bar: each about once in 2,000 lines
      } else if (dice == 7 && random() % 3 == 0) {
        if (!one_per_folder) text += " needle";
      } else if (dice >= 8 && dice < 12) {
        text += " user_id_" + std::to_string(random() % 10000);
      }
      text += '\n';
    }
    std::string name = "f" + std::to_string(i) + (i % 7 == 0 ? ".rs" : i % 3 == 0 ? ".ts" : ".txt");
    if (i % 500 == 0) {
      text.insert(text.begin() + 10, '\0');  // a binary file now and then
      name += ".bin";
    } else if (one_per_folder && i / folders == carrier[static_cast<std::size_t>(i % folders)]) {
      text.insert(text.find('\n'), " needle");
    }
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  std::filesystem::create_directories(root / "ignored");
  for (int i = 0; i < 100; ++i) std::ofstream(root / "ignored" / ("i" + std::to_string(i) + ".txt")) << "needle foo\n";
}

// A small source file: 10 to 60 lines of common words, "needle" ending
// about one line in `needle_in` (none when 0).
void write_small_file(const std::filesystem::path& path, std::mt19937& random, unsigned needle_in) {
  static const char* const common[] = {"the",  "of",    "and",    "value", "return", "int",   "string", "if",
                                       "else", "for",   "while",  "map",   "vector", "data",  "result", "error",
                                       "index", "count", "{",     "}",     "(",      ")",     "=",      ";"};
  std::string text;
  const int lines = 10 + static_cast<int>(random() % 51);
  for (int l = 0; l < lines; ++l) {
    append_line(text, random, common);
    if (needle_in && random() % needle_in == 0) text += " needle";
    text += '\n';
  }
  std::ofstream(path, std::ios::binary) << text;
}

// The medium shape: 20 folders of 20 folders of 50 small files, a match on
// about one line in 300, so that a first batch of 32 needs the files of a
// handful of folders.
void generate_medium_tree(const std::filesystem::path& root, unsigned seed = 7) {
  std::mt19937 random(seed);
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 20; ++b) {
      const auto dir = root / ("m" + std::to_string(a)) / ("n" + std::to_string(b));
      std::filesystem::create_directories(dir);
      for (int f = 0; f < 50; ++f) write_small_file(dir / ("f" + std::to_string(f) + ".c"), random, 300);
    }
  }
}

// Matches in a few hundred shallow files beside ten large branches without
// any (20,000 files, three levels deep): in the root itself ("shallow"), or
// in a folder that the root lists before every branch ("beside"). Each is a
// tree where one plain order reaches the matches last: deep first, the last
// listed branch first, leaves the root's files and a folder listed early to
// the end; files first, the first listed first, reaches a deep branch last.
void generate_shallow_tree(const std::filesystem::path& root, bool in_folder, unsigned seed = 11) {
  std::mt19937 random(seed);
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        const auto dir = root / ("lib" + std::to_string(a)) / ("p" + std::to_string(b)) / ("q" + std::to_string(c));
        std::filesystem::create_directories(dir);
        for (int f = 0; f < 20; ++f) write_small_file(dir / ("g" + std::to_string(f) + ".c"), random, 0);
      }
    }
  }
  std::filesystem::path folder = root;
  if (in_folder) {
    // Where a folder lands in its parent's listing is up to the file system
    // (a hash of its name, or its age): the name is chosen so that it comes
    // first.
    for (int attempt = 0;; ++attempt) {
      folder = root / ("src" + std::to_string(attempt));
      std::filesystem::create_directory(folder);
      const std::filesystem::directory_iterator first(root);
      if (first->path().filename() == folder.filename() || attempt == 1000) break;
      std::filesystem::remove(folder);
    }
  }
  for (int i = 0; i < 400; ++i) write_small_file(folder / ("top" + std::to_string(i) + ".c"), random, 100);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string load_average() {
  double avg[3] = {0, 0, 0};
  if (::getloadavg(avg, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", avg[0], avg[1], avg[2]);
  return text;
}

// One side of a comparison: rg, or a build of this bench whose --run child
// runs the search (this binary, or another build's, to compare builds).
struct Side {
  std::string label;
  std::string binary;  // empty for rg
  std::vector<double> wall, cpu, first, batch, startup;
  long peak_kib = 0;
  std::uint64_t matches = 0;
};

// Another build's bench binary, as "label=path".
struct Build {
  std::string label;
  std::string binary;
};

// Every chosen search over `tree`, `runs` interleaved rounds each: in a
// round every side runs once, back to back, the side that goes first taking
// turns, so that a change in the machine's load meets every side alike.
// A build's first batch and whole search paired with ours: the medians of
// the rounds' ratios.
struct Paired {
  std::string label;
  double first = 0;
  double whole = 0;
};

std::vector<Paired> compare(const std::filesystem::path& tree, const std::string& searches, int runs,
                            const std::vector<Build>& builds) {
  std::vector<Paired> paired;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  // Warm the page cache and the directory caches.
  (void)std::system(("rg --no-config --no-require-git -u -c zzzzzz '" + tree.string() + "' >/dev/null 2>&1").c_str());
  std::printf("%-11s %-8s %10s %10s %12s %10s %9s\n", "search", "engine", "wall ms", "cpu ms", "1st batch ms", "peak MiB",
              "matches");
  for (const Search& search : kSearches) {
    if (!chosen(searches, search.name)) continue;
    std::vector<std::string> rg = {"rg", "--json", "--no-config", "--no-require-git", "-C", "1"};
    rg.insert(rg.end(), search.rg_flags.begin(), search.rg_flags.end());
    rg.push_back("-e");
    rg.push_back(search.query);
    std::vector<Side> sides;
    sides.push_back(Side{"ours", self});
    for (const Build& build : builds) sides.push_back(Side{build.label, build.binary});
    sides.push_back(Side{"rg", {}});
    const std::string load_before = load_average();
    for (int r = 0; r < runs; ++r) {
      for (std::size_t k = 0; k < sides.size(); ++k) {
        Side& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
        const bool ours = !side.binary.empty();
        const Measure m =
            ours ? measure({side.binary, "--run", tree.string(), search.query, search.mode}, tree, "\"kind\":\"batch\"", true)
                 : measure(rg, tree, "\"type\":\"match\"", false);
        side.wall.push_back(m.wall_ms);
        side.cpu.push_back(m.cpu_ms);
        side.first.push_back(m.first_ms);
        // Our first batch holds 32 matches: rg's is its 32nd match.
        side.batch.push_back(ours ? m.first_ms : m.batch_ms < 0 ? m.wall_ms : m.batch_ms);
        side.startup.push_back(m.startup_ms);
        side.peak_kib = std::max(side.peak_kib, m.peak_kib);
        side.matches = m.matches;
      }
    }
    const Side& reference = sides.back();
    for (const Side& side : sides) {
      std::printf("%-11s %-8s %10.1f %10.1f %12.1f %10.1f %9llu\n", search.name, side.label.c_str(), median(side.wall),
                  median(side.cpu), median(side.first), side.peak_kib / 1024.0,
                  static_cast<unsigned long long>(side.matches));
    }
    std::printf("%-11s %-8s %10s %10s %12.1f\n", search.name, "rg 32nd", "", "", median(reference.batch));
    for (const Side& side : sides) {
      if (side.binary.empty()) continue;
      std::printf("%-11s %-8s %10.1f   (spawn to ready, not in the figures above)\n", search.name,
                  ("+" + side.label).c_str(), median(side.startup));
    }
    for (const Side& side : sides) {
      if (side.binary.empty()) continue;
      std::printf("%-11s %-8s ratios to rg: whole search %.2f, cpu %.2f, first batch %.2f (of rg's 32nd match),"
                  " first match %.2f\n",
                  search.name, side.label.c_str(), median(side.wall) / median(reference.wall),
                  median(side.cpu) / median(reference.cpu), median(side.batch) / median(reference.batch),
                  median(side.first) / median(reference.first));
      if (side.matches != reference.matches) std::printf("%-11s %-8s the match counts differ\n", search.name, side.label.c_str());
    }
    // Each round's sides ran back to back: the ratio within a round leaves
    // out most of what the machine's load did between rounds.
    for (std::size_t k = 1; k + 1 < sides.size(); ++k) {
      std::vector<double> first, whole;
      for (std::size_t r = 0; r < sides[0].batch.size(); ++r) {
        first.push_back(sides[k].batch[r] / sides[0].batch[r]);
        whole.push_back(sides[k].wall[r] / sides[0].wall[r]);
      }
      std::printf("%-11s %-8s paired with ours (median of the rounds' ratios): first batch %.2f, whole search %.2f\n",
                  search.name, sides[k].label.c_str(), median(first), median(whole));
      paired.push_back(Paired{sides[k].label, median(first), median(whole)});
    }
    std::printf("%-11s load %s -> %s\n", search.name, load_before.c_str(), load_average().c_str());
    std::fflush(stdout);
  }
  return paired;
}

// Trees of 1 to `copies` copies of `source`, each the folder of the next
// larger one beside that one's own copy: n{k} holds copy {k} and n{k-1}.
// Returns the tree for each count, index 0 for one copy.
std::vector<std::filesystem::path> make_copies(const std::filesystem::path& base, const std::filesystem::path& source,
                                               int copies) {
  std::vector<std::filesystem::path> trees(static_cast<std::size_t>(copies));
  std::filesystem::path at = base;
  for (int k = copies; k >= 1; --k) {
    at /= "n" + std::to_string(k);
    trees[static_cast<std::size_t>(k - 1)] = at;
  }
  for (int k = 1; k <= copies; ++k) {
    const std::filesystem::path copy = trees[static_cast<std::size_t>(k - 1)] / ("copy" + std::to_string(k));
    std::filesystem::create_directories(copy);
    std::filesystem::copy(source, copy,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }
  return trees;
}

std::string fmt_ratio(double ratio) {
  char text[16];
  std::snprintf(text, sizeof text, " %.2f", ratio);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--run") == 0) return run_one(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) {
    std::filesystem::create_directories(argv[2]);
    generate_tree(argv[2], std::atoi(argv[3]));
    return 0;
  }

  std::filesystem::path tree;
  std::filesystem::path source = "/usr/include";
  std::string copies;
  std::string searches;
  int files = 100000;
  int runs = 5;
  std::string cpus;  // as taskset -c takes them
  std::string shapes;
  std::filesystem::path trees_dir;
  std::vector<Build> builds;
  std::string seeds_list;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--shapes") == 0) shapes = argv[i + 1];
    if (std::strcmp(argv[i], "--trees") == 0) trees_dir = argv[i + 1];
    if (std::strcmp(argv[i], "--build") == 0) {
      const std::string value = argv[i + 1];
      const std::size_t equals = value.find('=');
      if (equals == std::string::npos || equals == 0) {
        std::fprintf(stderr, "--build takes LABEL=PATH, the bench binary of another build\n");
        return 2;
      }
      builds.push_back(Build{value.substr(0, equals), value.substr(equals + 1)});
    }
    if (std::strcmp(argv[i], "--tree") == 0) tree = argv[i + 1];
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--cpus") == 0) cpus = argv[i + 1];
    if (std::strcmp(argv[i], "--copies") == 0) copies = argv[i + 1];
    if (std::strcmp(argv[i], "--source") == 0) source = argv[i + 1];
    if (std::strcmp(argv[i], "--searches") == 0) searches = argv[i + 1];
    if (std::strcmp(argv[i], "--seeds") == 0) seeds_list = argv[i + 1];
  }
  if (cpus.empty()) cpus = qv::bench::default_cpu_list();
  if (cpus != "none") {
    if (!qv::bench::parse_cpu_list(cpus, g_pinned)) {
      std::fprintf(stderr, "--cpus takes a list such as 0-3 or 0,2,4 (or none)\n");
      return 2;
    }
    g_pin = true;
  } else {
    cpus.clear();
  }
  if (std::system("rg --version >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "ripgrep (rg) is not installed; nothing to compare with\n");
    return 0;
  }
  std::printf("pinned to %s; %d interleaved rounds per search (the side that goes first takes turns); figures are"
              " medians\n",
              cpus.empty() ? "no processors (not pinned)" : cpus.c_str(), runs);

  if (!shapes.empty()) {
    // Each shape's tree is made once: under --trees it is kept for the next
    // run (made again only when its mark of completion is missing).
    const bool keep = !trees_dir.empty();
    const auto base = keep ? trees_dir
                           : std::filesystem::temp_directory_path() / ("qv-search-shapes-" + std::to_string(::getpid()));
    // A generated tree is one draw of where its matches lie: an order of
    // the walk that reaches them early on one draw may reach them late on
    // the next. --seeds runs each generated shape on several draws, each
    // its own tree, and prints the builds' paired ratios over all of them.
    std::vector<unsigned> seeds;
    for (std::size_t at = 0; at < seeds_list.size();) {
      std::size_t end = seeds_list.find(',', at);
      if (end == std::string::npos) end = seeds_list.size();
      seeds.push_back(static_cast<unsigned>(std::strtoul(seeds_list.substr(at, end - at).c_str(), nullptr, 10)));
      at = end + 1;
    }
    for (const Shape& shape : kShapes) {
      if (!chosen(shapes, shape.name)) continue;
      const bool generated = std::strcmp(shape.name, "dense") != 0;
      std::vector<std::optional<unsigned>> draws = {std::nullopt};
      if (generated && !seeds.empty()) draws.assign(seeds.begin(), seeds.end());
      std::vector<std::vector<Paired>> over_draws;
      for (const std::optional<unsigned>& seed : draws) {
        const std::string name = std::string(shape.name) + (seed ? "-seed" + std::to_string(*seed) : "");
        const auto tree = base / name;
        const auto done = base / (name + ".done");
        if (!std::filesystem::exists(done)) {
          std::filesystem::remove_all(tree);
          std::filesystem::create_directories(tree);
          std::printf("making the %s tree under %s\n", name.c_str(), tree.c_str());
          std::fflush(stdout);
          if (!generated) {
            std::filesystem::copy(source, tree, std::filesystem::copy_options::recursive |
                                                     std::filesystem::copy_options::copy_symlinks);
          } else if (std::strcmp(shape.name, "sparse") == 0) {
            seed ? generate_tree(tree, files, *seed) : generate_tree(tree, files);
          } else if (std::strcmp(shape.name, "even") == 0) {
            generate_tree(tree, files, seed.value_or(42), true);
          } else if (std::strcmp(shape.name, "medium") == 0) {
            seed ? generate_medium_tree(tree, *seed) : generate_medium_tree(tree);
          } else {
            const bool beside = std::strcmp(shape.name, "beside") == 0;
            seed ? generate_shallow_tree(tree, beside, *seed) : generate_shallow_tree(tree, beside);
          }
          std::ofstream{done};
        }
        std::printf("== %s: %s%s\n", name.c_str(), shape.what, seed ? " (another draw)" : "");
        over_draws.push_back(compare(tree, searches.empty() ? shape.search : searches, runs, builds));
      }
      if (over_draws.size() < 2) continue;
      for (std::size_t k = 0; k < over_draws[0].size(); ++k) {
        std::vector<double> first, whole;
        std::string firsts;
        for (const auto& draw : over_draws) {
          first.push_back(draw[k].first);
          whole.push_back(draw[k].whole);
          firsts += fmt_ratio(draw[k].first);
        }
        std::printf("%-11s %-8s paired with ours over %zu draws: first batch%s (median %.2f), whole search median %.2f\n",
                    shape.name, over_draws[0][k].label.c_str(), over_draws.size(), firsts.c_str(), median(first),
                    median(whole));
      }
    }
    if (!keep) std::filesystem::remove_all(base);
    return 0;
  }

  if (!copies.empty()) {
    std::vector<int> counts;
    int most = 0;
    for (std::size_t at = 0; at < copies.size();) {
      std::size_t end = copies.find(',', at);
      if (end == std::string::npos) end = copies.size();
      const int count = std::atoi(copies.substr(at, end - at).c_str());
      if (count < 1) {
        std::fprintf(stderr, "--copies takes counts such as 1,4\n");
        return 2;
      }
      counts.push_back(count);
      most = std::max(most, count);
      at = end + 1;
    }
    const auto base = std::filesystem::temp_directory_path() / ("qv-search-copies-" + std::to_string(::getpid()));
    std::printf("copying %s %d times under %s\n", source.c_str(), most, base.c_str());
    std::fflush(stdout);
    const auto trees = make_copies(base, source, most);
    for (const int count : counts) {
      std::printf("== %d %s of %s\n", count, count == 1 ? "copy" : "copies", source.c_str());
      compare(trees[static_cast<std::size_t>(count - 1)], searches.empty() ? "dense" : searches, runs, builds);
    }
    std::filesystem::remove_all(base);
    return 0;
  }

  bool generated = false;
  if (tree.empty()) {
    tree = std::filesystem::temp_directory_path() / ("qv-search-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tree);
    std::printf("generating %d files under %s\n", files, tree.c_str());
    std::fflush(stdout);
    generate_tree(tree, files);
    generated = true;
  }
  compare(tree, searches.empty() ? "literal,smart-case,regex,whole-word,regex-inner" : searches, runs, builds);
  if (generated) std::filesystem::remove_all(tree);
  return 0;
}
