// A temporary folder authorised as a local root, and checks on AppError.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "errors/app_error.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "runtime/keyed_locks.h"
#include "support/app_errors.h"
#include "support/temp_dir.h"

namespace qv::test {

class LocalRootTest : public ::testing::Test {
 protected:
  LocalRootTest() : root_(std::filesystem::canonical(outer_.path()) / "work") {
    std::filesystem::create_directories(root_);
    authorize_local_root(roots_, root_.string());
  }

  // A path text under the root.
  std::string at(std::string_view relative) const { return (root_ / relative).string(); }
  std::string root() const { return root_.string(); }
  std::filesystem::path outside(std::string_view relative) const {
    return std::filesystem::canonical(outer_.path()) / relative;
  }
  void put(std::string_view relative, std::string_view bytes) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    write_file(root_ / relative, bytes);
  }

  TempDir outer_;
  std::filesystem::path root_;
  AuthorizedLocalRoots roots_;
  KeyedLocks saves_;
};

inline void expect_error(const AppError& error, AppErrorKind kind, std::string_view message,
                         std::optional<std::string_view> suggestion = std::nullopt) {
  EXPECT_EQ(wire_name(error.kind), wire_name(kind)) << error.message;
  EXPECT_EQ(error.message, message);
  if (suggestion) {
    EXPECT_EQ(error.suggestion.value_or("<none>"), *suggestion);
  } else {
    EXPECT_FALSE(error.suggestion.has_value()) << *error.suggestion;
  }
}

inline constexpr std::string_view kOutsideRoot = "O Quorvalent só acessa caminhos dentro da pasta Local escolhida.";
inline constexpr std::string_view kOutsideRootChange = "O Quorvalent só altera caminhos dentro da pasta Local escolhida.";
inline constexpr std::string_view kReopenRoot = "Abra novamente esta pasta pelo seletor do workspace Local.";
inline constexpr std::string_view kCheckAccess = "Verifique se o usuário conectado tem permissão de acesso a este caminho.";

inline std::string denied(std::string_view text) { return "Permissão negada ao acessar \"" + std::string(text) + "\"."; }
inline std::string missing(std::string_view text) { return "\"" + std::string(text) + "\" não foi encontrado."; }

}  // namespace qv::test
