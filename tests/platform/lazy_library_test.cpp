#include "platform/lazy_library.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qv::platform {
namespace {

// zlib is on every machine this runs on; its functions are called through
// their own signatures, declared here without its header.
using ZlibVersion = const char*();
using Crc32 = unsigned long(unsigned long crc, const unsigned char* bytes, unsigned int length);
constexpr const char* kZlib = "libz.so.1";

std::string failure_of(LazyLibrary& library) {
  try {
    library.load();
  } catch (const LibraryUnavailable& failure) {
    return failure.what();
  }
  return "";
}

TEST(LazyLibrary, ResolvesEveryNameIntoItsOwnSlot) {
  constexpr const char* names[] = {"zlibVersion", "crc32"};
  std::array<void*, 2> addresses{};
  LazyLibrary zlib(kZlib, names, addresses);

  // The first call loads; the address at each index is that name's function.
  const char* version = zlib.function<ZlibVersion>(0)();
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version[0], '1');
  const unsigned char text[] = {'a', 'b', 'c'};
  EXPECT_EQ(zlib.function<Crc32>(1)(0, text, 3), 0x352441c2UL);
}

TEST(LazyLibrary, FailuresNameTheLibraryOrTheMissingFunctionAndAreTriedAgain) {
  struct Case {
    const char* file;
    std::vector<const char*> names;
    const char* expected;
  };
  const Case cases[] = {
      {"libqv-absent-library.so.7", {"zlibVersion"}, "libqv-absent-library.so.7 could not be loaded: "},
      {kZlib, {"zlibVersion", "qv_function_zlib_never_had", "crc32"},
       "libz.so.1 lacks qv_function_zlib_never_had (a newer version is needed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<void*> addresses(c.names.size());
    LazyLibrary library(c.file, c.names, addresses);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_TRUE(failure_of(library).starts_with(c.expected)) << failure_of(library);
      EXPECT_THROW(library.function<ZlibVersion>(0), LibraryUnavailable);
    }
  }
}

TEST(LazyLibrary, ThreadsCallingFirstAtOnceAllGetTheFunction) {
  constexpr const char* names[] = {"crc32"};
  std::array<void*, 1> addresses{};
  LazyLibrary zlib(kZlib, names, addresses);
  const unsigned char text[] = {'a', 'b', 'c'};
  std::vector<unsigned long> sums(8);
  std::vector<std::thread> threads;
  for (unsigned long& sum : sums) {
    threads.emplace_back([&zlib, &text, &sum] { sum = zlib.function<Crc32>(0)(0, text, 3); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const unsigned long sum : sums) EXPECT_EQ(sum, 0x352441c2UL);
}

}  // namespace
}  // namespace qv::platform
