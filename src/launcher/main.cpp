// quorvalent: opens a folder or file in Quorvalent from a terminal. It checks
// its one argument, resolves it to a canonical absolute path and starts the
// application that lies beside its own real file, without waiting for it.
// It depends on nothing of the application but that file.
#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

extern char** environ;

namespace {

constexpr const char* kVersion = "1.0.25";
constexpr const char* kApplicationName = "tervanel-osmeki";

void print_help() {
  std::printf(
      "quorvalent %s\n"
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
      // Inside quotes the shell does not expand "~".
      "  quorvalent \"$HOME/Projetos/Minha Pasta\"\n"
      "\n"
      "OPÇÕES:\n"
      "  -h, --help       mostra esta ajuda\n"
      "  -v, --version    mostra a versão\n",
      kVersion);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "quorvalent: %s\n", message.c_str());
  return 1;
}

std::string system_error(int error_number) { return std::string(strerror(error_number)) + " (os error " + std::to_string(error_number) + ")"; }

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    const std::string_view first = argv[1];
    if (first == "-h" || first == "--help") {
      print_help();
      return 0;
    }
    if (first == "-v" || first == "--version") {
      std::printf("%s\n", kVersion);
      return 0;
    }
  }
  if (argc > 2) return fail(std::string("argumento inesperado: ") + argv[2] + " (use aspas para caminhos com espaços)");

  char cwd_buffer[PATH_MAX];
  if (!::getcwd(cwd_buffer, sizeof cwd_buffer)) return fail("não foi possível ler a pasta atual: " + system_error(errno));
  const std::string cwd = cwd_buffer;

  const std::string argument = argc == 2 ? argv[1] : ".";
  // A command line cannot carry a NUL, but the check keeps the rule visible.
  if (argument.find('\0') != std::string::npos) return fail("o caminho contém um caractere nulo inválido");
  if (!argument.empty() && argument[0] == '-') return fail("opção desconhecida: " + argument);
  if (lower_ascii(argument).find("://") != std::string::npos) {
    return fail("o argumento não é um caminho de arquivo ou pasta suportado");
  }

  const std::string joined_path = !argument.empty() && argument[0] == '/' ? argument : joined(cwd, argument);
  char canonical_buffer[PATH_MAX];
  if (!::realpath(joined_path.c_str(), canonical_buffer)) return fail("caminho não encontrado: " + joined_path);
  const std::string canonical = canonical_buffer;
  struct stat info;
  if (::stat(canonical.c_str(), &info) != 0) return fail("caminho sem acesso: " + joined_path);
  if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return fail("tipo de caminho não suportado: " + canonical);

  // Our own real file: a link in ~/.local/bin leads back to the installation.
  char self_buffer[PATH_MAX];
  const ssize_t self_length = ::readlink("/proc/self/exe", self_buffer, sizeof self_buffer - 1);
  if (self_length < 0) return fail("não foi possível localizar o próprio executável: " + system_error(errno));
  const std::string self(self_buffer, static_cast<std::size_t>(self_length));
  const std::string install_dir = parent_of(self);
  if (install_dir.empty()) return fail("não foi possível localizar a pasta de instalação");

  const std::string application = joined(install_dir, kApplicationName);
  if (::stat(application.c_str(), &info) != 0) {
    return fail("Quorvalent não encontrado ao lado do launcher (esperado em " + application + ")");
  }

  // The application outlives us: it gets a session of its own and our
  // standard streams.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* child_argv[] = {const_cast<char*>(application.c_str()), const_cast<char*>(canonical.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, application.c_str(), nullptr, &attributes, child_argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail("não foi possível abrir o Quorvalent: " + system_error(rc));
  return 0;
}
