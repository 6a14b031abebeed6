// The in-memory ZIP reader against archives written by Python's zipfile,
// some of them then damaged byte by byte the way a hostile file would be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python_fixture.h"
#include "support/temp_dir.h"
#include "zip/zip_archive.h"

namespace qv::zip {
namespace {

// Writes each archive under argv[1]. "lying" declares 10 bytes for an entry
// that inflates to 1 MiB (both headers patched); "encrypted" has the
// encryption flag set in both headers; "no_local" has its first local header
// signature overwritten.
constexpr const char* kMakeArchives = R"PY(
import io, os, struct, sys, zipfile
out = sys.argv[1]

def write(name, entries, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for n, data, m in entries:
            z.writestr(zipfile.ZipInfo(n), data, compress_type=m)
    return bytearray(buf.getvalue())

def save(name, data):
    open(os.path.join(out, name), "wb").write(bytes(data))

plain = write("plain", [("a.txt", b"hello", zipfile.ZIP_STORED),
                        ("dir/b.xml", b"<b/>" * 1000, zipfile.ZIP_DEFLATED),
                        ("empty", b"", zipfile.ZIP_STORED)])
save("plain.zip", plain)

lying = write("lying", [("big", b"x" * (1 << 20), zipfile.ZIP_DEFLATED)])
cd = lying.rfind(b"PK\x01\x02")
struct.pack_into("<I", lying, cd + 24, 10)
struct.pack_into("<I", lying, 22, 10)
save("lying.zip", lying)

enc = write("enc", [("secret", b"data", zipfile.ZIP_STORED)])
cd = enc.rfind(b"PK\x01\x02")
enc[6] |= 1
enc[cd + 8] |= 1
save("encrypted.zip", enc)

broken = write("broken", [("a", b"1", zipfile.ZIP_STORED), ("b", b"2", zipfile.ZIP_STORED)])
broken[0:4] = b"XXXX"
save("no_local.zip", broken)

save("truncated.zip", plain[: len(plain) // 2])
save("empty_archive.zip", write("none", []))
)PY";

class ZipArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PYTHON_MODULES("zipfile");
    test::run_python(kMakeArchives, {dir_.path().string()});
  }
  std::string bytes(const char* name) const { return test::read_file(dir_ / name); }

  test::TempDir dir_;
};

TEST_F(ZipArchiveTest, ListsTheCentralDirectoryInOrder) {
  const std::string data = bytes("plain.zip");
  const Archive archive(data);
  ASSERT_EQ(archive.entry_count(), 3u);
  struct Expected {
    const char* name;
    std::uint64_t size;
    std::uint16_t method;
  };
  const std::vector<Expected> expected{{"a.txt", 5, 0}, {"dir/b.xml", 4000, 8}, {"empty", 0, 0}};
  for (std::uint64_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const EntryInfo info = archive.entry(i);
    EXPECT_EQ(info.name, expected[i].name);
    EXPECT_EQ(info.uncompressed_size, expected[i].size);
    EXPECT_EQ(info.compression_method, expected[i].method);
    EXPECT_FALSE(info.encrypted);
    if (expected[i].method == 0) {
      EXPECT_EQ(info.compressed_size, expected[i].size);
    } else {
      EXPECT_LT(info.compressed_size, expected[i].size);
    }
    EXPECT_NO_THROW(archive.check_entry_header(i));
  }
  EXPECT_EQ(Archive(bytes("empty_archive.zip")).entry_count(), 0u);
}

TEST_F(ZipArchiveTest, ReadsEntriesUpToTheLimitInclusive) {
  const std::string data = bytes("plain.zip");
  const Archive archive(data);
  std::string xml;
  for (int i = 0; i < 1000; ++i) xml += "<b/>";
  EXPECT_EQ(archive.read_entry(0, 5), "hello");
  EXPECT_EQ(archive.read_entry(1, 4000), xml);
  EXPECT_EQ(archive.read_entry(2, 0), "");
  EXPECT_THROW(archive.read_entry(0, 4), EntryTooLarge);
  EXPECT_THROW(archive.read_entry(1, 3999), EntryTooLarge);
}

TEST_F(ZipArchiveTest, CountsInflatedBytesInsteadOfTrustingTheDeclaredSize) {
  const std::string data = bytes("lying.zip");
  const Archive archive(data);
  EXPECT_EQ(archive.entry(0).uncompressed_size, 10u);
  try {
    (void)archive.read_entry(0, 4096);
    FAIL() << "an entry that inflates past the limit was read";
  } catch (const EntryTooLarge& too_large) {
    EXPECT_EQ(too_large.limit(), 4096u);
  }
}

TEST_F(ZipArchiveTest, RefusesBytesThatAreNoArchive) {
  const std::string truncated = bytes("truncated.zip");
  for (const std::string& data : {std::string(), std::string("PK not really a zip"), truncated}) {
    SCOPED_TRACE(data.size());
    EXPECT_THROW(Archive{data}, ZipError);
  }
}

TEST_F(ZipArchiveTest, RefusesToOpenEncryptedEntriesAndMissingLocalHeaders) {
  const std::string encrypted = bytes("encrypted.zip");
  const Archive locked(encrypted);
  EXPECT_TRUE(locked.entry(0).encrypted);
  EXPECT_THROW(locked.check_entry_header(0), ZipError);
  EXPECT_THROW((void)locked.read_entry(0, 100), ZipError);

  const std::string damaged = bytes("no_local.zip");
  const Archive lenient(damaged);
  ASSERT_EQ(lenient.entry_count(), 2u);
  EXPECT_THROW(lenient.check_entry_header(0), ZipError);
  // libzip judges the local headers together.
  EXPECT_THROW(lenient.check_entry_header(1), ZipError);
  // The consistency check refuses the archive as a whole.
  EXPECT_THROW((Archive{damaged, OpenOptions{.check_consistency = true}}), ZipError);
  EXPECT_NO_THROW((Archive{bytes("plain.zip"), OpenOptions{.check_consistency = true}}));
}

}  // namespace
}  // namespace qv::zip
