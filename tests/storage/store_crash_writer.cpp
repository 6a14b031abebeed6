// Saves a store in an endless loop, each save a new generation; the crash
// test kills it at random moments.
#include <cstdio>
#include <cstdlib>

#include "crash_doc.h"
#include "json/decode.h"
#include "storage/json_store.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path path = argv[1];
  std::uint64_t generation = std::strtoull(argv[2], nullptr, 10);
  const std::size_t size = std::strtoull(argv[3], nullptr, 10);
  for (;;) {
    qv::save_json_store(path, qv::test::crash_doc(++generation, size));
    std::printf("%llu\n", static_cast<unsigned long long>(generation));
    std::fflush(stdout);
  }
}
