// The quorvalent program itself, run as a user would run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "runtime/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An installation folder with a copy of the launcher and a stand-in for the
// application that writes the arguments it was given to a file.
struct Installation {
  test::TempDir root;
  fs::path dir = root / "install";
  fs::path launcher = dir / "quorvalent";
  fs::path record = root / "started-with";
  fs::path work = root / "work";
  Installation(bool with_application = true) {
    fs::create_directories(dir);
    fs::create_directories(work / "projeto");
    fs::copy_file(QV_LAUNCHER_BINARY, launcher);
    if (with_application) {
      test::write_file(dir / "tervanel-osmeki",
                       "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() + "'\n");
      ::chmod((dir / "tervanel-osmeki").c_str(), 0755);
    }
  }
  ProcessOutput run(std::vector<std::string> args, std::optional<fs::path> from = std::nullopt) const {
    ProcessSpec spec{launcher.string(), std::move(args)};
    spec.cwd = from ? *from : work;
    auto out = run_and_capture(spec, 30s);
    return out.ok() ? std::move(out).value() : ProcessOutput{};
  }
  std::string started_with() const {
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    return fs::exists(record) ? test::read_file(record) : std::string("(not started)");
  }
};

TEST(LauncherProgram, HelpAndVersion) {
  Installation install;
  const ProcessOutput help = install.run({"--help", "extra", "args"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.stdout_bytes,
            "quorvalent 1.0.25\n"
            "\n"
            "Abre uma pasta ou arquivo no Quorvalent, como raiz do workspace local.\n"
            "\n"
            "USO:\n"
            "  quorvalent [PASTA|ARQUIVO]\n"
            "\n"
            "Sem argumento, equivale a `quorvalent .` (pasta atual).\n"
            "\n"
            "EXEMPLOS:\n"
            "  quorvalent .\n"
            "  quorvalent ..\n"
            "  quorvalent ~/Projetos/MeuApp\n"
            "  quorvalent \"$HOME/Projetos/Minha Pasta\"\n"
            "\n"
            "OPÇÕES:\n"
            "  -h, --help       mostra esta ajuda\n"
            "  -v, --version    mostra a versão\n");
  EXPECT_EQ(install.run({"-h"}).stdout_bytes, help.stdout_bytes);
  for (const std::string option : {"-v", "--version"}) {
    const ProcessOutput version = install.run({option, "ignored"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.stdout_bytes, "1.0.25\n");
  }
}

TEST(LauncherProgram, RefusedArgumentsStartNothing) {
  Installation install;
  const auto missing = (fs::canonical(install.work) / "nada").string();
  const struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"a", "b"}, "quorvalent: argumento inesperado: b (use aspas para caminhos com espaços)\n"},
      {{"-x"}, "quorvalent: opção desconhecida: -x\n"},
      {{"HTTPS://example.com"}, "quorvalent: o argumento não é um caminho de arquivo ou pasta suportado\n"},
      {{"nada"}, "quorvalent: caminho não encontrado: " + missing + "\n"},
      {{"/dev/null"}, "quorvalent: tipo de caminho não suportado: /dev/null\n"},
  };
  for (const Case& c : cases) {
    const ProcessOutput out = install.run(c.args);
    EXPECT_EQ(out.exit_code, 1) << c.args[0];
    EXPECT_EQ(out.stderr_bytes, c.error);
    EXPECT_EQ(out.stdout_bytes, "");
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(install.record)) << "nothing was started";
}

TEST(LauncherProgram, StartsTheApplicationBesideItsRealFileWithTheCanonicalPath) {
  Installation install;
  // Through a link in another folder, as ~/.local/bin/quorvalent is.
  const fs::path link = install.root / "bin/quorvalent";
  fs::create_directories(link.parent_path());
  fs::create_symlink(install.launcher, link);
  ProcessSpec spec{link.string(), {"projeto/../projeto"}};
  spec.cwd = install.work;
  const auto out = run_and_capture(spec, 30s);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
  const std::string canonical = fs::canonical(install.work / "projeto").string();
  EXPECT_EQ(install.started_with(), "1\n" + canonical + "\n");

  // From the project folder: no argument is the folder itself, ".." its
  // parent; a name beginning with a hyphen passes when written as a path.
  fs::create_directories(install.work / "-pasta");
  const struct {
    std::vector<std::string> args;
    fs::path expected;
  } cases[] = {
      {{}, install.work / "projeto"},
      {{".."}, install.work},
      {{"../-pasta"}, install.work / "-pasta"},
  };
  for (const auto& c : cases) {
    fs::remove(install.record);
    EXPECT_EQ(install.run(c.args, install.work / "projeto").exit_code, 0);
    EXPECT_EQ(install.started_with(), "1\n" + fs::canonical(c.expected).string() + "\n") << c.expected;
  }
}

TEST(LauncherProgram, MissingApplicationIsReported) {
  Installation install(false);
  const ProcessOutput out = install.run({"."});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stderr_bytes, "quorvalent: Quorvalent não encontrado ao lado do launcher (esperado em " +
                                  (fs::canonical(install.dir) / "tervanel-osmeki").string() + ")\n");
}

}  // namespace
}  // namespace qv
