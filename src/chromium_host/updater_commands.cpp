#include "chromium_host/updater_commands.h"

#include "chromium_host/chromium_host.h"
#include "logging/log.h"
#include "runtime/task_pool.h"

namespace qv {
namespace {

// The release a check found, kept for its download.
struct FoundRelease {
  updater::Release release;
};

Json release_record(ResourceTable::Rid rid, const std::string& current, const updater::Release& release) {
  return Json{{"rid", rid},
              {"currentVersion", current},
              {"version", release.version},
              {"date", release.date ? Json(*release.date) : Json(nullptr)},
              {"body", release.notes ? Json(*release.notes) : Json(nullptr)},
              {"rawJson", release.raw}};
}

}  // namespace

updater::Settings UpdaterCommands::settings() const {
  updater::Settings settings;
  const auto& configuration = host_.context().configuration;
  settings.current_version = configuration.version.value_or("0.0.0");
  if (const auto entry = configuration.plugins.find("updater"); entry != configuration.plugins.end()) {
    const Json& updater = entry->second;
    if (updater.contains("endpoints") && updater["endpoints"].is_array() && !updater["endpoints"].empty() &&
        updater["endpoints"][0].is_string()) {
      settings.feed_url = updater["endpoints"][0].get<std::string>();
    }
    if (updater.contains("pubkey") && updater["pubkey"].is_string()) settings.public_key = updater["pubkey"];
  }
  settings.cache_dir = host_.options_.cache_dir;
  settings.extra_ca_file = host_.options_.update_ca_file;
  return settings;
}

UpdaterCommands::~UpdaterCommands() {
  stop_.cancel();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void UpdaterCommands::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  task_pool().spawn([this, work = std::move(work)] {
    work();
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  });
}

bool UpdaterCommands::handle(const std::string& command, const std::string& window_label, const Json& args,
                             const Resolve& resolve) {
  if (command == "check") {
    spawn([this, settings = settings(), resolve] {
      try {
        const auto release = updater::check(settings, stop_);
        if (!release) {
          resolve(true, nullptr);
          return;
        }
        const auto rid = resources_.add(std::make_shared<FoundRelease>(FoundRelease{*release}));
        resolve(true, release_record(rid, settings.current_version, *release));
      } catch (const updater::UpdateError& failure) {
        log::warn(log::kHost, "busca de atualização falhou", {{"error", failure.what()}});
        resolve(false, Json(failure.what()));
      }
    });
    return true;
  }
  if (command == "download") {
    const auto rid = args.find("rid");
    const auto found = rid != args.end() && rid->is_number_unsigned()
                           ? resources_.get<FoundRelease>(rid->get<ResourceTable::Rid>())
                           : nullptr;
    if (!found) {
      resolve(false, Json("invalid args `rid` for command `download`: no update with this resource id"));
      return true;
    }
    spawn([this, settings = settings(), found, window_label, resolve] {
      const auto emit = [&](Json payload) { host_.emit_to(window_label, kUpdaterDownloadEvent, payload); };
      updater::DownloadEvents events{
          .started =
              [&](std::optional<std::uint64_t> length) {
                emit({{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
              },
          .progress = [&](std::uint64_t chunk) { emit({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}}); },
          .finished = [&] { emit({{"event", "Finished"}}); },
      };
      try {
        const auto path = updater::download(settings, found->release, events, stop_);
        log::info(log::kHost, "pacote de atualização verificado e guardado", {{"path", path.string()}});
        resolve(true, nullptr);
      } catch (const updater::UpdateError& failure) {
        log::warn(log::kHost, "download da atualização falhou", {{"error", failure.what()}});
        resolve(false, Json(failure.what()));
      }
    });
    return true;
  }
  return false;
}

}  // namespace qv
