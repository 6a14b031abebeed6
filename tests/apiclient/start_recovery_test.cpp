// The recovery of damaged stores at a start, as the headless tool runs it:
//
// - killed (SIGKILL) at every step it takes on the disk, one run for each
//   step (a preloaded library ends the tool just before its Nth call that
//   changes a file of the data folder): the next start tells every damage
//   found and names every copy kept, whole, and loses nothing else;
// - on a full disk (a small tmpfs, filled): the start ends with the message
//   that names the file it could not write, having changed nothing, and
//   once room is freed the start recovers and tells.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "apiclient/data.h"
#include "apiclient/records.h"
#include "apiclient/store.h"
#include "credentials/credential_store.h"
#include "json/parse.h"
#include "runtime/process.h"
#include "storage/store_notices.h"
#include "store_fixture.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  ExitStatus status;
  // The events told and the answers given, in order.
  std::vector<Json> told;
  std::map<int, Json> answers;
  std::string errors;
  // The answer to the nth command; null when none came.
  Json answer(int n) const {
    const auto found = answers.find(n);
    return found == answers.end() ? Json() : found->second;
  }
};

// The headless tool over `data`, given `commands` one per line; with
// `kill_at`, killed just before its kill_at-th step in the data folder.
ToolRun run_tool(const fs::path& data, const std::vector<std::string>& commands, long kill_at = 0) {
  ProcessSpec spec;
  spec.program = QV_HEADLESS_BINARY;
  spec.args = {"--data-dir", data.string()};
  spec.stdin_mode = StdinMode::Pipe;
  if (kill_at > 0) {
    spec.extra_env["LD_PRELOAD"] = QV_KILL_AT_STEP_LIBRARY;
    spec.extra_env["QV_KILL_UNDER"] = data.string();
    spec.extra_env["QV_KILL_AT_STEP"] = std::to_string(kill_at);
    if (const char* steps = std::getenv("QV_TEST_KILL_STEPS")) spec.extra_env["QV_KILL_STEPS"] = steps;
    // A sanitizer build's runtime must come first among the libraries;
    // the preloaded one calls nothing it watches.
    const char* asan = std::getenv("ASAN_OPTIONS");
    spec.extra_env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
  }
  std::string input;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    input += Json{{"id", i + 1}, {"command", commands[i]}, {"args", Json::object()}}.dump() + "\n";
  }
  SpawnResult<Process> spawned = Process::spawn(spec);
  EXPECT_TRUE(spawned) << spawned.error().io.text;
  ToolRun run;
  if (!spawned) return run;
  InputFeeder feeder("qv-test-feed", *spawned, input);
  ProcessOutput output = spawned->capture(std::chrono::seconds(60));
  feeder.join();
  run.status = ExitStatus{output.exit_code, output.signal};
  run.errors = output.stderr_bytes;
  std::size_t at = 0;
  while (at < output.stdout_bytes.size()) {
    const std::size_t end = output.stdout_bytes.find('\n', at);
    // A line cut short by the kill is no line.
    if (end == std::string::npos) break;
    const Json line = json::parse(std::string_view(output.stdout_bytes).substr(at, end - at));
    at = end + 1;
    if (line.value("event", "") == kStoreDamagedEvent) run.told.push_back(line["payload"]);
    if (line.contains("id")) run.answers[line["id"].get<int>()] = line;
  }
  return run;
}

std::vector<fs::path> damaged_copies(const fs::path& data) {
  std::vector<fs::path> out;
  for (const auto& item : fs::directory_iterator(data)) {
    if (item.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(item.path());
  }
  return out;
}

// A data folder whose API client store holds a collection, saved twice (so
// that its backup holds it too), and six entries in its journal; `ends`
// gets where each record of the journal ends.
void make_api_store(const fs::path& data, std::vector<std::uint64_t>& ends) {
  const auto store = load_api_client_store(data, std::make_shared<InMemoryCredentialStore>());
  create_api_collection(*store, "C", std::nullopt);
  create_api_collection(*store, "D", std::nullopt);
  ends = {store->journal().size()};
  for (int i = 0; i < 6; ++i) {
    push_api_history_entry(*store, numbered_entry(i));
    ends.push_back(store->journal().size());
  }
}

// What one kind of damage leaves in a data folder, and what its recovery
// must keep.
struct Damage {
  const char* what;
  // Makes the folder; returns the damaged files' bytes by name.
  std::function<std::map<std::string, std::string>(const fs::path& data)> make;
  // The history the next start lists.
  std::size_t entries;
};

std::string flip(std::string bytes, std::uint64_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  return bytes;
}

const Damage kDamages[] = {
    {"a damaged store read at start-up and a damaged record in the journal's middle",
     [](const fs::path& data) {
       std::vector<std::uint64_t> ends;
       make_api_store(data, ends);
       const std::string profiles = "[{\"id\": \"p\", \"name\": ";
       write_file(data / "profiles.json", profiles);
       write_file(data / "profiles.json.bak", "[]");
       const std::string journal = flip(read_file(data / "api_client.json.journal"), (ends[2] + ends[3]) / 2);
       write_file(data / "api_client.json.journal", journal);
       return std::map<std::string, std::string>{{"profiles.json", profiles}, {"api_client.json.journal", journal}};
     },
     5},
    {"a damaged store file whose journal holds records",
     [](const fs::path& data) {
       std::vector<std::uint64_t> ends;
       make_api_store(data, ends);
       const std::string store = "\xEF\xBB\xBF" + read_file(data / "api_client.json");
       write_file(data / "api_client.json", store);
       return std::map<std::string, std::string>{{"api_client.json", store},
                                                 {"api_client.json.journal", read_file(data / "api_client.json.journal")}};
     },
     0},
    {"a damaged last record of the journal",
     [](const fs::path& data) {
       std::vector<std::uint64_t> ends;
       make_api_store(data, ends);
       const std::string journal = flip(read_file(data / "api_client.json.journal"), ends[6] - 12);
       write_file(data / "api_client.json.journal", journal);
       return std::map<std::string, std::string>{{"api_client.json.journal", journal}};
     },
     5},
};

TEST(StartRecovery, AStartKilledAtAnyStepOfItsRecoveryHasTheNextStartTellIt) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.what);
    long steps = 0;
    for (long kill_at = 1;; ++kill_at) {
      SCOPED_TRACE("killed at step " + std::to_string(kill_at));
      ASSERT_LT(kill_at, 400) << "the start never ran to its end";
      TempDir dir;
      const fs::path data = dir / "data";
      const std::map<std::string, std::string> damaged = damage.make(data);

      const ToolRun killed = run_tool(data, {"api_list_history"}, kill_at);
      const bool was_killed = killed.status.signal == SIGKILL;
      if (!was_killed) {
        ASSERT_EQ(killed.status.exit_code, 0) << killed.errors;
        steps = kill_at - 1;
      }
      const ToolRun next = run_tool(data, {"api_list_history"});
      ASSERT_EQ(next.status.exit_code, 0) << next.errors;
      ASSERT_TRUE(next.answer(1).contains("ok")) << next.answer(1).dump();
      EXPECT_EQ(next.answer(1)["ok"].size(), damage.entries);

      // Every copy kept is whole and named to the user, by the start that
      // made it or by the next; every damaged file is told of; nothing told
      // names a copy that is not there.
      std::set<fs::path> named;
      std::set<std::string> told_of;
      for (const ToolRun* run : {&killed, &next}) {
        for (const Json& notice : run->told) {
          named.insert(notice["damagedCopy"].get<std::string>());
          told_of.insert(fs::path(notice["path"].get<std::string>()).filename().string());
          EXPECT_NE(notice["message"].get<std::string>().find(notice["damagedCopy"].get<std::string>()),
                    std::string::npos);
        }
      }
      for (const Json& notice : next.told) {
        EXPECT_TRUE(fs::exists(notice["damagedCopy"].get<std::string>())) << notice.dump();
      }
      for (const fs::path& copy : damaged_copies(data)) {
        EXPECT_TRUE(named.contains(copy)) << copy << " was kept but never named";
        const std::string source = copy.filename().string().substr(0, copy.filename().string().find(".damaged-"));
        ASSERT_TRUE(damaged.contains(source)) << copy;
        EXPECT_EQ(read_file(copy), damaged.at(source)) << copy;
      }
      for (const auto& [name, bytes] : damaged) EXPECT_TRUE(told_of.contains(name)) << name << " was never told of";
      // Told, the notices are not kept for another start.
      EXPECT_FALSE(fs::exists(data / kStoreNoticesFile));
      if (!was_killed) break;
    }
    EXPECT_GT(steps, 5) << "the recovery took no steps on the disk";
  }
}

// A tmpfs mounted for the test's own, unmounted at its end.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, std::string_view size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, fmt::format("size={},mode=0700", size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  explicit operator bool() const { return mounted_; }
  // Fills what is left of it with one file.
  void fill() {
    const std::string block(4096, 'f');
    FILE* out = std::fopen((at_ / "filler").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size() && std::fflush(out) == 0) {
    }
    std::fclose(out);
    // The last blocks the buffered writes could not place.
    FILE* tail = std::fopen((at_ / "filler-tail").c_str(), "wb");
    if (tail) {
      while (std::fputc('t', tail) != EOF && std::fflush(tail) == 0) {
      }
      std::fclose(tail);
    }
  }
  void free_room() {
    fs::remove(at_ / "filler");
    fs::remove(at_ / "filler-tail");
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(StartRecovery, AFullDiskEndsTheStartNamingTheFileAndTheStartWorksOnceRoomIsFreed) {
  if (::geteuid() != 0) {
    if (running_in_ci()) FAIL() << "mounting the small file system needs root";
    GTEST_SKIP() << "mounting the small file system needs root";
  }
  TempDir dir;
  SmallDisk disk(dir / "disk", "2m");
  ASSERT_TRUE(disk) << "tmpfs could not be mounted";
  const fs::path data = dir / "disk" / "data";
  std::vector<std::uint64_t> ends;
  make_api_store(data, ends);
  const std::string profiles = "[{\"id\": \"p\", \"name\": ";
  write_file(data / "profiles.json", profiles);
  write_file(data / "profiles.json.bak", "[]");
  disk.fill();

  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(data)) names.insert(item.path().filename().string());
    // The start takes its lock before it reads a store.
    std::erase_if(names, [](const std::string& name) { return name == "logs" || name.starts_with("quorvalent.lock"); });
    return names;
  };
  const std::set<std::string> before = listing();
  const ToolRun full = run_tool(data, {"api_list_history"});
  EXPECT_NE(full.status.exit_code, 0);
  const std::string named = (data / kStoreNoticesFile).string();
  EXPECT_NE(full.errors.find("Não foi possível gravar o arquivo \\\"" + named + "\\\": não há espaço livre no disco."),
            std::string::npos)
      << full.errors;
  EXPECT_EQ(full.errors.find("Ocorreu um erro inesperado"), std::string::npos) << full.errors;
  // Nothing changed: the damaged file is where it was, no copy, no notice.
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_file(data / "profiles.json"), profiles);

  disk.free_room();
  const ToolRun freed = run_tool(data, {"api_list_history"});
  ASSERT_EQ(freed.status.exit_code, 0) << freed.errors;
  EXPECT_TRUE(freed.answer(1).contains("ok")) << freed.answer(1).dump();
  ASSERT_EQ(freed.told.size(), 1u);
  EXPECT_EQ(freed.told[0]["path"], (data / "profiles.json").string());
  EXPECT_EQ(read_file(freed.told[0]["damagedCopy"].get<std::string>()), profiles);
}

}  // namespace
}  // namespace qv::test
