#include "context/context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace qv::context {
namespace {

struct Job {
  std::function<ApplicationContext()> build;
  std::shared_ptr<const ApplicationContext> result;
  std::string failure;
};

void* run_job(void* raw) {
  auto* job = static_cast<Job*>(raw);
  pthread_setname_np(pthread_self(), "create-context");
  try {
    job->result = std::make_shared<const ApplicationContext>(job->build());
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "falha desconhecida";
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<const ApplicationContext> build_context_on_thread(std::function<ApplicationContext()> build) {
  Job job{std::move(build), nullptr, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int status = pthread_attr_setstacksize(&attributes, kContextThreadStackBytes);
  pthread_t thread{};
  if (status == 0) status = pthread_create(&thread, &attributes, &run_job, &job);
  pthread_attr_destroy(&attributes);
  if (status != 0) {
    throw ContextBuildError(std::string("não foi possível criar a thread de 8 MiB que gera o contexto: ") +
                            std::strerror(status));
  }
  pthread_join(thread, nullptr);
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
