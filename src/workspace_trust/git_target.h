// The part of a git command's `target` that workspace trust reads: a local
// folder, or a folder on the connected SSH session of a profile. The git
// runner owns the full type and its JSON form.
#pragma once

#include <string>
#include <variant>

namespace qv {

struct GitTarget {
  struct Local {
    std::string root;
  };
  struct Ssh {
    // A profile id, optionally preceded by the owner window and a NUL.
    std::string profile_id;
    std::string path;
  };

  std::variant<Local, Ssh> value;

  static GitTarget local(std::string root) { return {Local{std::move(root)}}; }
  static GitTarget ssh(std::string profile_id, std::string path) {
    return {Ssh{std::move(profile_id), std::move(path)}};
  }
};

}  // namespace qv
