// The package checks against real documents (python-docx, LibreOffice) and
// archives written by Python's zipfile to break one rule each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/documents/docx_package.h"
#include "errors/app_error.h"
#include "runtime/process.h"
#include "support/python_fixture.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace qv::documents {
namespace {

// Each archive under argv[1], named after the case it breaks.
constexpr const char* kMakePackages = R"PY(
import io, os, struct, sys, zipfile
import docx
out = sys.argv[1]
CT, RELS, DOC = "[Content_Types].xml", "_rels/.rels", "word/document.xml"

d = docx.Document()
d.add_paragraph("Olá, documento")
d.save(os.path.join(out, "python-docx.docx"))

def save(name, entries, patch=None):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in entries:
            z.writestr(zipfile.ZipInfo(n), data)
    data = bytearray(buf.getvalue())
    if patch: patch(data)
    open(os.path.join(out, name), "wb").write(bytes(data))

base = [(CT, b"<Types/>"), (RELS, b"<Relationships/>"), (DOC, b"<w:document/>")]
save("minimal.docx", base)
save("backslash_document.docx", [(CT, b""), (RELS, b""), ("word\\document.xml", b"")])
save("down_and_up.docx", base + [("word/../word/x.xml", b"")])
save("no_entries.docx", [])
save("only_types.docx", [(CT, b"")])
save("upper_case_document.docx", [(CT, b""), (RELS, b""), ("Word/document.xml", b"")])
save("dot_component_document.docx", [(CT, b""), (RELS, b""), ("./word/document.xml", b"")])
for name, bad in [("dotdot", "../evil.xml"), ("climb", "word/../../evil.xml"), ("slash", "/etc/evil.xml"),
                  ("backslash", "\\evil.xml"), ("drive", "C:evil.xml"), ("drive_root", "c:\\evil.xml"),
                  ("unc", "\\\\server\\share\\evil.xml"), ("windows_climb", "word\\..\\..\\evil.xml")]:
    save("unsafe_" + name + ".docx", base + [(bad, b"")])
save("entries_4096.docx", base + [("e/%d" % i, b"") for i in range(4093)])
save("entries_4097.docx", base + [("e/%d" % i, b"") for i in range(4094)])
save("zip64_entries.docx", base + [("e/%d" % i, b"") for i in range(70000)])

def repeat_last_record(times):
    # The last central-directory record again and again, every copy naming
    # the same local header: many entries at a few dozen bytes each.
    def patch(data):
        eocd = data.rfind(b"PK\x05\x06")
        cd = struct.unpack_from("<L", data, eocd + 16)[0]
        last = data.rfind(b"PK\x01\x02", cd, eocd)
        count = struct.unpack_from("<H", data, eocd + 10)[0] + times
        records = bytes(data[cd:eocd]) + bytes(data[last:eocd]) * times
        data[cd:] = records + struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, count, count, len(records), cd, 0)
    return patch
save("shared_local_records.docx", base, repeat_last_record(60000))

def declare(sizes):
    # Sets the declared uncompressed sizes in both headers of each entry.
    def patch(data):
        at = data.find(b"PK\x01\x02")
        for size in sizes:
            struct.pack_into("<I", data, at + 24, size)
            local = struct.unpack_from("<I", data, at + 42)[0]
            struct.pack_into("<I", data, local + 22, size)
            name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
            at = data.find(b"PK\x01\x02", at + 46 + name_len + extra_len + comment_len)
    return patch
big = 134217728 // 4
save("declared_total_exact.docx", base + [("a", b""), ("b", b"")], declare([0, 0, 0, big, 3 * big]))
save("declared_total_over.docx", base + [("a", b""), ("b", b"")], declare([0, 0, 0, big, 3 * big + 1]))

def encrypt_last(data):
    cd = data.rfind(b"PK\x01\x02")
    local = struct.unpack_from("<I", data, cd + 42)[0]
    data[local + 6] |= 1
    data[cd + 8] |= 1
save("encrypted_entry.docx", base + [("secret.xml", b"x")], encrypt_last)
save("broken_local_header.docx", base, lambda data: data.__setitem__(slice(0, 4), b"XXXX"))
)PY";

class DocxPackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    if (!test::python_has_modules({"zipfile", "docx"})) return;
    test::run_python(kMakePackages, {dir_->path().string()});
    made_ = true;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!made_) QV_REQUIRE_PYTHON_MODULES("zipfile", "docx");
  }
  static std::string package(const std::string& name) { return test::read_file(*dir_ / name); }

  static test::TempDir* dir_;
  static bool made_;
};
test::TempDir* DocxPackageTest::dir_ = nullptr;
bool DocxPackageTest::made_ = false;

std::string refusal(std::string_view base64) {
  try {
    (void)validate_docx_package(std::string(base64));
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_FALSE(error.suggestion.has_value());
    return error.message;
  }
  return "";
}

TEST(DocxTargetPath, AcceptsOnlyADocxEndingInAnyAsciiCase) {
  struct Case {
    std::string path;
    bool valid;
  };
  const std::vector<Case> cases{
      {"/home/u/relatorio.docx", true}, {"/home/u/RELATORIO.DOCX", true}, {"/home/u/a.DocX", true},
      {".docx", true},                  {"relative.docx", true},          {"", false},
      {"/home/u/a.doc", false},         {"/home/u/a.docx ", false},       {"docx", false},
      {std::string("/a\0b.docx", 9), false}, {"/home/u/a.docx/", false}, {"/home/u/a.dоcx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.valid) {
      EXPECT_NO_THROW(check_docx_target_path(c.path));
    } else {
      try {
        check_docx_target_path(c.path);
        ADD_FAILURE() << "accepted";
      } catch (const AppError& error) {
        EXPECT_EQ(error.message, "O destino da exportação deve ser um arquivo .docx válido.");
      }
    }
  }
}

TEST(DocxEntryName, JudgesNamesAsWindowsPathsEverywhere) {
  struct Case {
    std::string name;
    bool enclosed;
  };
  const std::vector<Case> cases{
      {"word/document.xml", true}, {"word\\document.xml", true}, {"a/../b.xml", true},
      {"./word//x.xml", true},     {"a/b/../../c", true},        {"..", false},
      {"../x", false},             {"a/../../x", false},         {"a\\..\\..\\x", false},
      {"/x", false},               {"\\x", false},               {"C:x", false},
      {"z:\\x", false},            {"\\\\server\\share\\x", false}, {"//?/C:/x", false},
      {std::string("a\0b", 3), false}, {"1:x", true},            {"ab:c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_enclosed_entry_name(c.name), c.enclosed);
  }
}

TEST(DocxBase64, RefusesWhatIsNotCanonicalBase64AndBoundsTheText) {
  const std::string minimal_zip_base64 = text::base64_encode("PK\x05\x06" + std::string(18, '\0'));
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases{
      {"", "O resultado não é um pacote DOCX/ZIP válido."},
      {"UEsDBA", "Os bytes DOCX não estão em base64 válido."},
      {"UEsD\nBA==", "Os bytes DOCX não estão em base64 válido."},
      {"UEsDBA==\n", "Os bytes DOCX não estão em base64 válido."},
      {"data:application/zip;base64,UEsDBA==", "Os bytes DOCX não estão em base64 válido."},
      {"UEs_BA==", "Os bytes DOCX não estão em base64 válido."},
      {"UEsDBB==", "Os bytes DOCX não estão em base64 válido."},
      {"aGVsbG8=", "O resultado não é um pacote DOCX/ZIP válido."},
      // An empty archive: no entries, so the first required part is missing.
      {minimal_zip_base64, "O DOCX está incompleto: [Content_Types].xml não foi encontrado."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.text), c.message);
  }
}

TEST(DocxBase64, SizeBoundsAreInclusive) {
  // Exactly the text limit is decoded, and then too large once decoded; one
  // more character is refused before decoding (it is not valid base64 either).
  std::string text(kDocxBase64Limit, 'A');
  EXPECT_EQ(refusal(text), "O DOCX excede o limite seguro de 64 MiB.");
  text.push_back('A');
  EXPECT_EQ(refusal(text), "O DOCX excede o limite seguro de 64 MiB.");
  text.clear();
  text.shrink_to_fit();
  // Exactly 64 MiB decoded is no size refusal (it is no ZIP); one byte more is.
  const std::string at_limit = text::base64_encode(std::string(kDocxBytesLimit, '\0'));
  EXPECT_EQ(refusal(at_limit), "O resultado não é um pacote DOCX/ZIP válido.");
  const std::string over = text::base64_encode(std::string(kDocxBytesLimit + 1, '\0'));
  EXPECT_EQ(refusal(over), "O DOCX excede o limite seguro de 64 MiB.");
}

TEST_F(DocxPackageTest, AcceptsRealDocumentsAndReturnsTheSameBytes) {
  for (const char* name : {"python-docx.docx", "minimal.docx", "backslash_document.docx", "down_and_up.docx",
                           "entries_4096.docx", "declared_total_exact.docx"}) {
    SCOPED_TRACE(name);
    const std::string bytes = package(name);
    EXPECT_EQ(validate_docx_package(text::base64_encode(bytes)), bytes);
  }
}

TEST_F(DocxPackageTest, RefusesEachBrokenRuleWithItsMessage) {
  struct Case {
    const char* file;
    const char* message;
  };
  const std::vector<Case> cases{
      {"no_entries.docx", "O DOCX está incompleto: [Content_Types].xml não foi encontrado."},
      {"only_types.docx", "O DOCX está incompleto: _rels/.rels não foi encontrado."},
      {"upper_case_document.docx", "O DOCX está incompleto: word/document.xml não foi encontrado."},
      {"dot_component_document.docx", "O DOCX está incompleto: word/document.xml não foi encontrado."},
      {"unsafe_dotdot.docx", "O DOCX contém um caminho inseguro."},
      {"unsafe_climb.docx", "O DOCX contém um caminho inseguro."},
      {"unsafe_slash.docx", "O DOCX contém um caminho inseguro."},
      {"unsafe_backslash.docx", "O DOCX contém um caminho inseguro."},
      {"unsafe_drive.docx", "O DOCX contém um caminho inseguro."},
      {"unsafe_drive_root.docx", "O DOCX contém um caminho inseguro."},
      {"unsafe_unc.docx", "O DOCX contém um caminho inseguro."},
      {"unsafe_windows_climb.docx", "O DOCX contém um caminho inseguro."},
      {"entries_4097.docx", "O DOCX contém entradas demais."},
      {"zip64_entries.docx", "O DOCX contém entradas demais."},
      {"shared_local_records.docx", "O DOCX contém entradas demais."},
      {"declared_total_over.docx", "O DOCX excede o limite seguro de conteúdo descompactado."},
      {"encrypted_entry.docx", "O DOCX contém uma entrada corrompida."},
      {"broken_local_header.docx", "O DOCX contém uma entrada corrompida."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(refusal(text::base64_encode(package(c.file))), c.message);
  }
}

TEST_F(DocxPackageTest, AcceptsADocumentConvertedByLibreOffice) {
  const char* soffice = "/usr/bin/soffice";
  if (::access(soffice, X_OK) != 0) {
    if (test::running_in_ci()) FAIL() << "LibreOffice missing (run scripts/install-deps)";
    GTEST_SKIP() << "LibreOffice missing (run scripts/install-deps)";
  }
  test::TempDir work;
  test::write_file(work / "carta.txt", "Prezado cliente,\nsegue o relatório.\n");
  ProcessSpec spec;
  spec.program = soffice;
  spec.args = {"--headless", "--norestore", "-env:UserInstallation=file://" + (work / "profile").string(),
               "--convert-to", "docx", "--outdir", work.path().string(), (work / "carta.txt").string()};
  spec.extra_env = {{"HOME", work.path().string()}};
  const auto output = run_and_capture(spec, std::chrono::minutes(3));
  ASSERT_TRUE(output);
  ASSERT_EQ(output->exit_code, 0) << output->stderr_bytes;
  const std::string bytes = test::read_file(work / "carta.docx");
  EXPECT_EQ(validate_docx_package(text::base64_encode(bytes)), bytes);
}

}  // namespace
}  // namespace qv::documents
