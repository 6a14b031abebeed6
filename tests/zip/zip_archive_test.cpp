// The in-memory ZIP reader against archives written by Python's zipfile,
// some of them then damaged byte by byte the way a hostile file would be.
#include <gtest/gtest.h>

#include <zip.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/python_fixture.h"
#include "support/temp_dir.h"
#include "zip/entry_rewrite.h"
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

# 8 MiB of blanks deflate to a few KiB.
save("blanks.zip", write("blanks", [("blanks", b" " * (8 << 20), zipfile.ZIP_DEFLATED)]))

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

commented = io.BytesIO()
with zipfile.ZipFile(commented, "w") as z:
    z.comment = b"PK\x05\x06 looks like a record but is a comment"
    z.writestr("a", b"1")
    z.writestr("b", b"2")
save("commented.zip", commented.getvalue())
# More entries than the 16-bit count holds: a ZIP64 record follows.
save("zip64_70000.zip", write("many", [("e%d" % i, b"", zipfile.ZIP_STORED) for i in range(70000)]))
# 5,000 central-directory records that all name the same local header.
one = write("one", [("x", b"", zipfile.ZIP_STORED)])
cd = one.find(b"PK\x01\x02")
eocd = one.find(b"PK\x05\x06")
record = bytes(one[cd:eocd])
many = one[:cd] + record * 5000
many += struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 5000, 5000, len(record) * 5000, cd, 0)
save("shared_local_5000.zip", many)
# A record that declares more entries than its central directory could hold.
boast = bytearray(plain)
struct.pack_into("<HH", boast, len(boast) - 22 + 8, 60000, 60000)
save("boasting.zip", boast)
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

// Every road that inflates an entry stops as soon as its refusal is
// certain: an entry declared above the limit is refused before a byte is
// inflated, and one that gives more than it declares is refused after the
// first piece past its declared size, not at the limit.
TEST_F(ZipArchiveTest, AnEntryStopsInflatingOnceItsRefusalIsCertain) {
  struct Case {
    const char* what;
    const char* archive;
    std::uint64_t limit;
    bool too_large;               // EntryTooLarge, else ZipError
    std::uint64_t most_inflated;  // bytes any read may hand over first
  };
  const Case cases[] = {
      {"8 MiB declared against 1 MiB", "blanks.zip", 1u << 20, true, 0},
      {"1 MiB declared as 10 bytes, limit far above", "lying.zip", 1u << 30, false, 64u << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = bytes(c.archive);
    const Archive archive(data);
    // Expects the refusal of `read`, and at most most_inflated bytes handed
    // over by it before.
    auto refused = [&](const char* road, const std::function<void(std::uint64_t&)>& read) {
      SCOPED_TRACE(road);
      std::uint64_t inflated = 0;
      try {
        read(inflated);
        ADD_FAILURE() << "read whole";
      } catch (const EntryTooLarge& failure) {
        EXPECT_TRUE(c.too_large) << failure.what();
        EXPECT_EQ(failure.limit(), c.limit);
      } catch (const ZipError& failure) {
        EXPECT_FALSE(c.too_large) << failure.what();
        EXPECT_EQ(failure.code(), ZIP_ER_INCONS) << failure.what();
      }
      EXPECT_LE(inflated, c.most_inflated);
    };
    refused("in chunks", [&](std::uint64_t& inflated) {
      archive.read_entry_chunks(0, c.limit, [&](std::string_view chunk) { inflated += chunk.size(); });
    });
    refused("whole", [&](std::uint64_t&) { (void)archive.read_entry(0, c.limit); });
    refused("rewritten", [&](std::uint64_t& inflated) {
      EntryRewrite rewrite(archive, 0, c.limit);
      for (std::string_view piece = rewrite.read(); !piece.empty(); piece = rewrite.read()) inflated += piece.size();
    });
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

TEST_F(ZipArchiveTest, DeclaredEntryCountComesFromTheEndRecordAlone) {
  struct Case {
    const char* file;
    std::optional<std::uint64_t> count;
  };
  const std::vector<Case> cases{
      {"plain.zip", 3},           {"empty_archive.zip", 0},          {"commented.zip", 2},
      {"zip64_70000.zip", 70000}, {"shared_local_5000.zip", 5000},   {"truncated.zip", std::nullopt},
      {"boasting.zip", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string data = bytes(c.file);
    EXPECT_EQ(declared_entry_count(data), c.count);
    // Where libzip reads the archive, it counts the same.
    if (c.count && *c.count < 10000) EXPECT_EQ(Archive(data).entry_count(), *c.count);
  }
  for (const std::string& data : {std::string(), std::string("PK\x05\x06", 4), std::string(21, '\0')}) {
    EXPECT_EQ(declared_entry_count(data), std::nullopt) << data.size();
  }
}

}  // namespace
}  // namespace qv::zip
