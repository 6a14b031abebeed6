#include "support/python_fixture.h"

#include <chrono>
#include <stdexcept>

#include "runtime/process.h"

namespace qv::test {

namespace {

// Debian's interpreter, not whatever python3 comes first on PATH.
constexpr const char* kPython = "/usr/bin/python3";

ProcessOutput run(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = kPython;
  spec.args = std::move(args);
  auto output = run_and_capture(spec, std::chrono::minutes(5));
  if (!output) throw std::runtime_error("cannot start " + std::string(kPython));
  return std::move(*output);
}

}  // namespace

bool python_has_modules(const std::vector<std::string>& modules) {
  std::string script = "import sys\n";
  for (const auto& module : modules) script += "import " + module + "\n";
  const ProcessOutput output = run({"-c", script});
  return output.exit_code == 0;
}

std::string run_python(std::string_view script, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-c", std::string(script)};
  all.insert(all.end(), args.begin(), args.end());
  ProcessOutput output = run(std::move(all));
  if (output.exit_code != 0) throw std::runtime_error("python fixture failed: " + output.stderr_bytes);
  return std::move(output.stdout_bytes);
}

}  // namespace qv::test
