// The dialog group's file choosers ("plugin:dialog|open", "plugin:dialog|save")
// through the desktop portal. A dialog belongs to the window that asked for
// it: that window takes no input while it is open, asks for one dialog at a
// time, and closing the window closes its dialog.
#pragma once

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "json/json.h"
#include "portal/file_chooser.h"
#include "runtime/cancellation.h"

namespace qv {

class ChromiumHost;

// What the page's options ask of the portal, and how its answer is shaped.
struct DialogCall {
  portal::FileChooserRequest request;
  // The answer is a list of paths rather than one path.
  bool answers_list = false;
};

// Reads the options of "open" (`save` false) or "save"; throws
// std::invalid_argument with the decoding text for a malformed option.
DialogCall read_dialog_options(const Json& args, bool save);
// The answer the page receives: null when cancelled, else a path or a list.
Json dialog_answer(const DialogCall& call, const std::optional<std::vector<std::string>>& paths);

class FileDialogs {
 public:
  using Resolve = std::function<void(bool ok, Json value)>;
  using Chooser = std::function<std::optional<std::vector<std::string>>(const portal::FileChooserRequest&,
                                                                       const CancellationToken&)>;

  explicit FileDialogs(ChromiumHost& host, Chooser chooser = portal::choose_files)
      : host_(host), chooser_(std::move(chooser)) {}
  // Closes every open dialog; their answers are dropped.
  ~FileDialogs();
  FileDialogs(const FileDialogs&) = delete;
  FileDialogs& operator=(const FileDialogs&) = delete;

  // On the main thread. False for a command of the group it does not serve.
  bool handle(const std::string& command, const std::string& window_label, const Json& args, const Resolve& resolve);
  // On the main thread, when a window has gone: its dialog is closed.
  void window_gone(const std::string& window_label);

 private:
  void set_input_blocked(const std::string& window_label, bool blocked);

  ChromiumHost& host_;
  Chooser chooser_;
  struct OpenDialog {
    std::uint64_t id = 0;
    CancellationToken cancel;
  };
  // The open dialog of each window (main thread only).
  std::map<std::string, OpenDialog> open_;
  std::uint64_t next_id_ = 1;
  // Lets an answer that arrives after this object has gone find that out.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qv
