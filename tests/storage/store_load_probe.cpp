// Loads the store at its one argument, as the user that runs it, and prints
// "loaded <generation>" or "refused <message>".
#include <cstdio>

#include "crash_doc.h"
#include "json/decode.h"
#include "storage/json_store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    const qv::test::CrashDoc doc = qv::load_json_store<qv::test::CrashDoc>(argv[1], {});
    std::printf("loaded %llu\n", static_cast<unsigned long long>(doc.generation));
  } catch (const qv::AppError& error) {
    std::printf("refused %s\n", error.message.c_str());
  }
  return 0;
}
