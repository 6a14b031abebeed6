// The desktop's file chooser, asked through the XDG desktop portal
// (org.freedesktop.portal.FileChooser on the session bus): the user picks
// files or a folder to open, or a place to save, in the desktop's own dialog.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/waits.h"

namespace qv::portal {

// How long the portal may take to accept a request, its start by the bus
// included (a first start loads the desktop's chooser backend too); not the
// user's choice, which may take as long as the user likes.
inline constexpr NamedWait kPortalAnswerWait{"dialog.portal_answer", std::chrono::seconds(25)};

struct FileFilter {
  std::string name;
  // Glob patterns such as "*.json".
  std::vector<std::string> patterns;
};

struct FileChooserRequest {
  enum class Kind { Open, Save };
  Kind kind = Kind::Open;
  std::string title;
  // Open only.
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> current_folder;
  // Save only: the proposed file name.
  std::optional<std::string> current_name;
  // The desktop's handle of the parent window ("x11:<id>"), empty when the
  // window has none the desktop knows.
  std::string parent_window;
};

// The portal could not be asked, did not answer in time, or failed.
class PortalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Blocks until the user has chosen or cancelled. Returns the chosen local
// paths (the portal's addresses turned back into paths), or nothing when the
// user cancelled or dismissed the chooser or `cancel` fired. Throws
// PortalError.
std::optional<std::vector<std::string>> choose_files(const FileChooserRequest& request,
                                                     const CancellationToken& cancel);

// A "file://" address as a local path (percent-escapes decoded); nothing for
// another scheme, a remote host, or an escape that decodes to NUL.
std::optional<std::string> local_path_of_uri(std::string_view uri);

}  // namespace qv::portal
