// The updater group ("plugin:updater|check", "plugin:updater|download"):
// each runs off the main thread and answers when done. Installing has no
// counterpart on Linux and is refused before it gets here.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "chromium_host/resources.h"
#include "json/json.h"
#include "updater/updater.h"

namespace qv {

class ChromiumHost;

// The event the calling window receives while a package downloads:
// {"event": "Started", "data": {"contentLength": n|null}},
// {"event": "Progress", "data": {"chunkLength": n}}, {"event": "Finished"}.
inline constexpr std::string_view kUpdaterDownloadEvent = "updater://download";

class UpdaterCommands {
 public:
  using Resolve = std::function<void(bool ok, Json value)>;

  UpdaterCommands(ChromiumHost& host, ResourceTable& resources) : host_(host), resources_(resources) {}
  // Stops the transfers still running and waits for them.
  ~UpdaterCommands();
  UpdaterCommands(const UpdaterCommands&) = delete;
  UpdaterCommands& operator=(const UpdaterCommands&) = delete;

  // On the main thread. False for a command it does not serve.
  bool handle(const std::string& command, const std::string& window_label, const Json& args, const Resolve& resolve);

 private:
  updater::Settings settings() const;
  // Runs `work` on the task pool, counted until it returns.
  void spawn(std::function<void()> work);

  ChromiumHost& host_;
  ResourceTable& resources_;
  CancellationToken stop_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace qv
