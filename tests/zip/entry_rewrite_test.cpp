// Entries rewritten as streams, with the old compressed data taken over
// from a block boundary: Python's zipfile (CRC-checked) and libzip read
// every result back, whatever the piece size that cut the content apart.
#include "zip/entry_rewrite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/python_fixture.h"
#include "support/temp_dir.h"
#include "zip/zip_archive.h"

namespace qv::zip {
namespace {

// argv[1]: an archive with four entries of the same content (3.5 MiB of
// lines of random words, argv[2]): "text", deflated by zlib at its default
// level; "flushed", deflated with a full flush every 50,000 bytes, so that
// empty stored blocks follow its boundaries; "blocks", with a block ended
// every 41,000 bytes, at every bit position within a byte; "stored".
constexpr const char* kMakeArchive = R"PY(
import random, struct, sys, zipfile, zlib
random.seed(7)
words = ["alfa", "beta", "gama", "delta", "épsilon", "zeta", "<c r=\"A1\"/>", "&amp;"]
text = "".join(f"linha {i} " + " ".join(random.choice(words) for _ in range(12)) + "\n"
               for i in range(40000)).encode()

def deflated(flush, step):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    out = b"".join(c.compress(text[i:i + step]) + c.flush(flush) for i in range(0, len(text), step))
    return out + c.flush()

with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(zipfile.ZipInfo("text"), text, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr(zipfile.ZipInfo("stored"), text, compress_type=zipfile.ZIP_STORED)
# The others are added by hand: zipfile deflates on its own.
data = open(sys.argv[1], "rb").read()
count = struct.unpack_from("<H", data, len(data) - 22 + 10)[0]
cd_at = struct.unpack_from("<I", data, len(data) - 22 + 16)[0]
body, cd = data[:cd_at], data[cd_at:len(data) - 22]
crc = zlib.crc32(text)
for name, compressed in [(b"flushed", deflated(zlib.Z_FULL_FLUSH, 50000)), (b"blocks", deflated(zlib.Z_BLOCK, 41000))]:
    cd += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, 8, 0, 0, crc, len(compressed), len(text),
                      len(name), 0, 0, 0, 0, 0, len(body)) + name
    body += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 8, 0, 0, crc, len(compressed), len(text), len(name),
                        0) + name + compressed
    count += 1
end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, count, count, len(cd), len(body), 0)
open(sys.argv[1], "wb").write(body + cd + end)
open(sys.argv[2], "wb").write(text)
)PY";

// Reads every entry of argv[1] with zipfile, which checks each CRC, and has
// Info-ZIP's unzip, whose inflater is not zlib's, test the archive.
constexpr const char* kReadBack = R"PY(
import sys, zipfile, hashlib, subprocess
with zipfile.ZipFile(sys.argv[1]) as z:
    for name in z.namelist():
        print(name, hashlib.sha256(z.read(name)).hexdigest())
tested = subprocess.run(["/usr/bin/unzip", "-tq", sys.argv[1]], capture_output=True, text=True)
print("unzip", tested.returncode, tested.stdout.strip())
)PY";

class EntryRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PYTHON_MODULES("zipfile");
    test::run_python(kMakeArchive, {(dir_.path() / "a.zip").string(), (dir_.path() / "text").string()});
    archive_bytes_ = test::read_file(dir_.path() / "a.zip");
    text_ = test::read_file(dir_.path() / "text");
  }

  std::uint64_t index_of(const Archive& archive, const std::string& name) {
    for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
      if (archive.entry(i).name == name) return i;
    }
    ADD_FAILURE() << name;
    return 0;
  }

  // The entry stored under "out" in a new archive, read back by libzip and
  // by Python; returns its content.
  std::string stored_and_read(DeflatedEntry entry) {
    Writer writer;
    writer.add_deflated("out", std::move(entry));
    const std::string bytes = writer.finish();
    const Archive archive(bytes);
    const std::string content = archive.read_entry(0, 1ull << 30);
    const std::filesystem::path path = dir_.path() / "out.zip";
    std::ofstream(path, std::ios::binary) << bytes;
    const std::string listed = test::run_python(kReadBack, {path.string()});
    EXPECT_EQ(listed.rfind("out ", 0), 0u) << listed;
    EXPECT_NE(listed.find("unzip 0 No errors detected"), std::string::npos) << listed;
    return content;
  }

  test::TempDir dir_;
  std::string archive_bytes_;
  std::string text_;
};

TEST_F(EntryRewriteTest, TheRestKeepsItsCompressedDataWhereABlockBoundaryAllows) {
  const Archive source(archive_bytes_);
  // Five bytes of old content from `change_at` on are replaced by "MUDOU";
  // a negative position counts from the end.
  struct Case {
    const char* entry;
    std::size_t piece;
    std::int64_t change_at;
    bool takes_old_data;
  };
  const Case cases[] = {
      {"text", 65536, 0, true},
      {"text", 65536, 10, true},
      {"text", 1, 10, true},
      {"text", 7, 100'000, true},
      {"text", 4096, 1'500'000, true},
      {"flushed", 65536, 10, true},
      {"flushed", 333, 700'000, true},
      {"stored", 65536, 10, false},
      // The old data of "blocks" taken over from each of the eight bit
      // positions within a byte (0, 6, 2, 7, 5, 3, 4, 1 with Debian's zlib).
      {"blocks", 65536, 5'000, true},
      {"blocks", 65536, 48'000, true},
      {"blocks", 65536, 130'000, true},
      {"blocks", 65536, 171'000, true},
      {"blocks", 65536, 253'000, true},
      {"blocks", 65536, 660'000, true},
      {"blocks", 65536, 1'070'000, true},
      {"blocks", 65536, 1'355'000, true},
      // Too close to the end for a block to start a window past it.
      {"text", 65536, -20, false},
  };
  for (const Case& c : cases) {
    const std::size_t at =
        static_cast<std::size_t>(c.change_at < 0 ? static_cast<std::int64_t>(text_.size()) + c.change_at : c.change_at);
    SCOPED_TRACE(::testing::Message() << c.entry << " piece " << c.piece << " at " << at);
    EntryRewrite rewrite(source, index_of(source, c.entry), 1ull << 30);
    rewrite.set_piece_size(c.piece);
    std::string seen;
    while (seen.size() < at + 5) {
      const std::string_view piece = rewrite.read();
      ASSERT_FALSE(piece.empty());
      seen.append(piece);
    }
    rewrite.write(std::string_view(seen).substr(0, at));
    rewrite.write("MUDOU");
    const DeflatedEntry entry = rewrite.finish_with_rest(std::string_view(seen).substr(at + 5));
    EXPECT_EQ(rewrite.took_old_data(), c.takes_old_data);
    std::string expected = text_;
    expected.replace(at, 5, "MUDOU");
    EXPECT_EQ(entry.size, expected.size());
    EXPECT_TRUE(stored_and_read(entry) == expected);
  }
}

TEST_F(EntryRewriteTest, ContentHeldInMemoryAndAPlainFinish) {
  EntryRewrite rewrite(std::string("<a>antigo</a>"));
  rewrite.set_piece_size(4);
  EXPECT_EQ(rewrite.read(), "<a>a");
  rewrite.write("<b>");
  const DeflatedEntry entry = rewrite.finish_with_rest("a");
  EXPECT_FALSE(rewrite.took_old_data());
  EXPECT_EQ(stored_and_read(entry), "<b>antigo</a>");

  EntryRewrite fresh(std::string("velho"));
  fresh.write("novo");
  EXPECT_EQ(stored_and_read(fresh.finish()), "novo");
}

TEST_F(EntryRewriteTest, DamagedOrOversizedContentIsRefusedWhenRead) {
  // The stored CRC of "text" (central directory and local header) flipped.
  std::string damaged = archive_bytes_;
  const Archive source(archive_bytes_);
  const std::uint32_t crc = source.entry(index_of(source, "text")).crc;
  const std::string crc_bytes{static_cast<char>(crc & 0xff), static_cast<char>(crc >> 8 & 0xff),
                              static_cast<char>(crc >> 16 & 0xff), static_cast<char>(crc >> 24 & 0xff)};
  for (std::size_t at = damaged.find(crc_bytes); at != std::string::npos; at = damaged.find(crc_bytes, at + 4)) {
    damaged[at] = static_cast<char>(damaged[at] ^ 1);
  }
  const Archive bad(damaged);
  EntryRewrite reading(bad, index_of(bad, "text"), 1ull << 30);
  EXPECT_THROW(
      {
        while (!reading.read().empty()) {
        }
      },
      ZipError);

  // Declared above the limit: refused before anything is read.
  EXPECT_THROW(EntryRewrite(source, index_of(source, "text"), 100'000), EntryTooLarge);
}

}  // namespace
}  // namespace qv::zip
