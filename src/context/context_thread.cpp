#include "context/context_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "runtime/named_thread.h"

namespace qv::context {
namespace {

struct Job {
  std::function<ApplicationContext()> build;
  std::shared_ptr<const ApplicationContext> result;
  std::string failure;
};

void run_job(Job& job) {
  try {
    job.result = std::make_shared<const ApplicationContext>(job.build());
  } catch (const std::exception& error) {
    job.failure = error.what();
  } catch (...) {
    job.failure = "falha desconhecida";
  }
}

}  // namespace

std::shared_ptr<const ApplicationContext> build_context_on_thread(std::function<ApplicationContext()> build) {
  Job job{std::move(build), nullptr, {}};
  try {
    NamedThread("create-context", kContextThreadStackBytes, [&job] { run_job(job); }).join();
  } catch (const std::system_error& error) {
    throw ContextBuildError(std::string("não foi possível criar a thread de 8 MiB que gera o contexto: ") +
                            std::strerror(error.code().value()));
  }
  if (!job.result) throw ContextBuildError("o contexto gerado falhou durante a criação: " + job.failure);
  return job.result;
}

std::shared_ptr<const ApplicationContext> build_startup_context(std::function<ApplicationContext()> build) {
  try {
    return build_context_on_thread(std::move(build));
  } catch (const ContextBuildError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    std::fflush(stderr);
    std::exit(kContextFailureExitStatus);
  }
}

std::shared_ptr<const ApplicationContext> build_startup_context() {
  return build_startup_context([] { return build_application_context(embedded_asset_table()); });
}

}  // namespace qv::context
