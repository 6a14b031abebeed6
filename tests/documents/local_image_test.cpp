// Local pictures written by Pillow, and headers built byte by byte for the
// cases no encoder writes.
#include "commands/documents/local_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "support/python_fixture.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace qv::documents {
namespace {

constexpr const char* kMakeImages = R"PY(
import io, os, sys
from PIL import Image
out = sys.argv[1]
def p(name): return os.path.join(out, name)
Image.new("RGB", (31, 17), "red").save(p("plain.png"))
Image.new("RGB", (31, 17), "red").save(p("png_named.jpg"), format="PNG")
Image.new("RGB", (20000, 1)).save(p("wide_20000.png"))
Image.new("RGB", (20001, 1)).save(p("wide_20001.png"))
Image.new("RGB", (1, 20001)).save(p("tall_20001.png"))
Image.new("RGB", (64, 48), "blue").save(p("baseline.jpg"), quality=80)
Image.new("RGB", (64, 48), "blue").save(p("progressive.jpg"), progressive=True)
exif = Image.Exif(); exif[0x010F] = "Quorvalent test camera"
Image.new("RGB", (40, 30)).save(p("exif.jpg"), exif=exif.tobytes())
Image.new("RGB", (5, 5)).save(p("image.gif"))
Image.new("RGB", (5, 5)).save(p("image.webp"))
os.makedirs(p("nested/deeper"))
Image.new("RGB", (2, 3)).save(p("nested/deeper/foto.PNG"))
)PY";

std::string be16(unsigned value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }
std::string segment(unsigned char marker, const std::string& body) {
  return std::string{'\xFF', static_cast<char>(marker)} + be16(static_cast<unsigned>(body.size() + 2)) + body;
}
std::string frame(unsigned char marker, unsigned height, unsigned width) {
  return segment(marker, std::string("\x08", 1) + be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4));
}
const std::string kSoi("\xFF\xD8", 2);
const std::string kEoi("\xFF\xD9", 2);
std::string png_header(std::string_view chunk, std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12);
  out += chunk;
  out += be16(width >> 16) + be16(width & 0xFFFF) + be16(height >> 16) + be16(height & 0xFFFF);
  return out + std::string(17, '\0');
}

struct Expect {
  std::string mime;  // empty: refused with `message`
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string message;
};

class LocalImageTest : public ::testing::Test {
 protected:
  void check(const std::string& path, const Expect& expect) {
    SCOPED_TRACE(path);
    try {
      const LocalImagePayload payload = read_local_image(path);
      ASSERT_FALSE(expect.mime.empty()) << "accepted";
      EXPECT_EQ(payload.mime_type, expect.mime);
      EXPECT_EQ(payload.width_px, expect.width);
      EXPECT_EQ(payload.height_px, expect.height);
      const auto decoded = text::base64_decode(payload.content_base64);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, test::read_file(path));
      EXPECT_EQ(payload.size, decoded->size());
    } catch (const AppError& error) {
      EXPECT_TRUE(expect.mime.empty()) << error.message;
      EXPECT_EQ(error.message, expect.message);
      if (error.kind == AppErrorKind::Validation) {
        EXPECT_FALSE(error.suggestion.has_value());
      }
    }
  }
  test::TempDir dir_;
};

constexpr const char* kNotImage = "O arquivo não é uma imagem PNG ou JPEG válida.";
constexpr const char* kBadSize = "A imagem possui dimensões inválidas ou excessivas.";

TEST_F(LocalImageTest, ReadsPicturesWrittenByPillow) {
  QV_REQUIRE_PYTHON_MODULES("PIL.Image");
  test::run_python(kMakeImages, {dir_.path().string()});
  const std::vector<std::pair<std::string, Expect>> cases{
      {"plain.png", {"image/png", 31, 17}},
      {"png_named.jpg", {"image/png", 31, 17}},
      {"wide_20000.png", {"image/png", 20000, 1}},
      {"wide_20001.png", {"", 0, 0, kBadSize}},
      {"tall_20001.png", {"", 0, 0, kBadSize}},
      {"baseline.jpg", {"image/jpeg", 64, 48}},
      {"progressive.jpg", {"image/jpeg", 64, 48}},
      {"exif.jpg", {"image/jpeg", 40, 30}},
      {"image.gif", {"", 0, 0, kNotImage}},
      {"image.webp", {"", 0, 0, kNotImage}},
  };
  for (const auto& [file, expect] : cases) check((dir_ / file).string(), expect);
  EXPECT_EQ(read_local_image((dir_ / "nested/deeper/foto.PNG").string()).name, "foto.PNG");
}

// The bytes are read into the buffer that then holds their text and encoded
// over themselves: every length remainder, lengths around a read's piece and
// beyond the size where buffers take huge pages come back byte for byte.
TEST_F(LocalImageTest, ContentComesBackWholeAtEveryLength) {
  std::string filler;
  for (std::size_t k = 0; filler.size() < (4u << 20) + 64; ++k) filler.push_back(static_cast<char>(k * 131 + k / 251));
  const std::string header = png_header("IHDR", 7, 9);
  for (const std::size_t length :
       {header.size(), header.size() + 1, header.size() + 2, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
        std::size_t{(4u << 20) + 1}, std::size_t{(4u << 20) + 2}, std::size_t{(4u << 20) + 3}}) {
    const std::filesystem::path file = dir_ / ("picture_" + std::to_string(length) + ".png");
    test::write_file(file, header + filler.substr(0, length - header.size()));
    check(file.string(), {"image/png", 7, 9});
  }
}

TEST_F(LocalImageTest, WalksJpegMarkersAndPngHeadersByTheBytes) {
  const std::string dht = segment(0xC4, std::string(20, '\0'));
  const std::vector<std::pair<std::string, Expect>> cases{
      {kSoi + dht + frame(0xC0, 10, 20) + kEoi, {"image/jpeg", 20, 10}},
      {kSoi + segment(0xE1, "Exif") + "\xFF\xFF" + frame(0xC2, 7, 9) + kEoi, {"image/jpeg", 9, 7}},
      {kSoi + std::string("\xFF\xD0", 2) + frame(0xC1, 3, 4) + kEoi, {"image/jpeg", 4, 3}},
      {kSoi + segment(0xC0, "abc") + frame(0xC0, 5, 6) + kEoi, {"image/jpeg", 6, 5}},
      {kSoi + segment(0xDA, "abcdef") + frame(0xC0, 5, 6), {"", 0, 0, kNotImage}},
      {kSoi + kEoi + frame(0xC0, 5, 6), {"", 0, 0, kNotImage}},
      {kSoi + frame(0xC0, 0, 6) + kEoi, {"", 0, 0, kBadSize}},
      {kSoi + frame(0xC0, 5, 6), {"image/jpeg", 6, 5}},
      {kSoi + segment(0xE0, std::string(100, 'x')).substr(0, 40), {"", 0, 0, kNotImage}},
      {std::string("\xFF\xD8\xFF", 3), {"", 0, 0, kNotImage}},
      {png_header("IHDR", 20000, 20000), {"image/png", 20000, 20000}},
      {png_header("IDAT", 10, 10), {"", 0, 0, kNotImage}},
      {png_header("IHDR", 0, 10), {"", 0, 0, kBadSize}},
      {std::string("\x89PN", 3), {"", 0, 0, kNotImage}},
      {"plain text, named like a picture", {"", 0, 0, kNotImage}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto path = dir_ / ("case" + std::to_string(i) + ".jpg");
    test::write_file(path, cases[i].first);
    check(path.string(), cases[i].second);
  }
}

TEST_F(LocalImageTest, RefusesPathsAndEntriesThatAreNoPictureFile) {
  std::string at_limit = png_header("IHDR", 1, 1);
  at_limit.resize(kImageByteLimit, '\0');
  test::write_file(dir_ / "limit.png", at_limit);
  test::write_file(dir_ / "over.png", at_limit + "x");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "folder.png");
  std::filesystem::create_symlink(dir_ / "limit.png", dir_ / "link.png");

  check((dir_ / "limit.png").string(), {"image/png", 1, 1});
  check((dir_ / "link.png").string(), {"image/png", 1, 1});
  check((dir_ / "over.png").string(), {"", 0, 0, "A imagem excede o limite de 8 MiB."});
  check((dir_ / "pipe.png").string(), {"", 0, 0, "Selecione um arquivo de imagem."});
  check((dir_ / "folder.png").string(), {"", 0, 0, "Selecione um arquivo de imagem."});
  check("relative/picture.png", {"", 0, 0, "A imagem selecionada deve possuir um caminho absoluto."});
  check("C:\\picture.png", {"", 0, 0, "A imagem selecionada deve possuir um caminho absoluto."});
  check((dir_ / "missing.png").string(), {"", 0, 0, "Ocorreu um erro inesperado."});
  const std::string latin1_name = "imagem\xE9.png";
  test::write_file(dir_ / latin1_name, png_header("IHDR", 1, 1));
  check((dir_ / latin1_name).string(), {"", 0, 0, "O nome da imagem não é válido."});
}

}  // namespace
}  // namespace qv::documents
