#include "ssh/ppk.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <map>
#include <vector>

#include "ssh/wire.h"
#include "text/base64.h"

namespace qv {
namespace {

// Argon2 parameters beyond these would make reading one key file take
// minutes or gigabytes; PuTTY writes far smaller ones.
constexpr std::uint32_t kMaxArgon2MemoryKiB = 1u << 20;
constexpr std::uint32_t kMaxArgon2Passes = 10'000;
constexpr std::uint32_t kMaxArgon2Parallelism = 64;

// Overwrites a buffer holding key material when it goes.
struct Wiped {
  std::string bytes;
  Wiped() = default;
  explicit Wiped(std::string value) : bytes(std::move(value)) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    bytes.resize(bytes.capacity());
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct PuttyFile {
  int version = 0;
  std::string algorithm;
  std::string encryption;
  std::string comment;
  std::string public_blob;
  std::string private_blob;  // as stored (encrypted or not)
  std::string mac_hex;
  std::string kdf;
  std::uint32_t memory = 0;
  std::uint32_t passes = 0;
  std::uint32_t parallelism = 0;
  std::string salt;
};

[[noreturn]] void fail(const std::string& what) { throw PuttyKeyError(what); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::uint32_t parse_number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) fail("número inválido no arquivo PuTTY");
  return value;
}

std::string parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) fail("hexadecimal inválido no arquivo PuTTY");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (error != std::errc() || end != text.data() + i + 2) fail("hexadecimal inválido no arquivo PuTTY");
    out.push_back(static_cast<char>(value));
  }
  return out;
}

PuttyFile parse_file(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::size_t at = 0;
  const auto header = [&](std::string_view expected_name) -> std::string_view {
    if (at >= lines.size()) fail("arquivo PuTTY incompleto");
    const std::string_view line = lines[at++];
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos || line.substr(0, colon) != expected_name) {
      fail("cabeçalho inesperado no arquivo PuTTY");
    }
    return line.substr(colon + 2);
  };
  const auto peek_name = [&]() -> std::string_view {
    if (at >= lines.size()) return {};
    const std::string_view line = lines[at];
    return line.substr(0, line.find(": "));
  };
  const auto blob = [&](std::string_view count_name) {
    const std::uint32_t count = parse_number(header(count_name));
    if (count > lines.size() - at) fail("arquivo PuTTY incompleto");
    std::string joined;
    for (std::uint32_t i = 0; i < count; ++i) joined.append(lines[at++]);
    std::optional<std::string> decoded = text::base64_decode(joined);
    OPENSSL_cleanse(joined.data(), joined.size());
    if (!decoded) fail("base64 inválido no arquivo PuTTY");
    return std::move(*decoded);
  };

  PuttyFile file;
  if (lines.empty()) fail("arquivo PuTTY vazio");
  const std::string_view first = lines[at];
  if (first.starts_with("PuTTY-User-Key-File-2: ")) {
    file.version = 2;
  } else if (first.starts_with("PuTTY-User-Key-File-3: ")) {
    file.version = 3;
  } else {
    fail("versão de arquivo PuTTY não suportada");
  }
  file.algorithm = std::string(first.substr(first.find(": ") + 2));
  ++at;
  file.encryption = std::string(header("Encryption"));
  if (file.encryption != "none" && file.encryption != "aes256-cbc") fail("cifra de arquivo PuTTY não suportada");
  file.comment = std::string(header("Comment"));
  file.public_blob = blob("Public-Lines");
  if (file.version == 3 && file.encryption != "none") {
    file.kdf = std::string(header("Key-Derivation"));
    file.memory = parse_number(header("Argon2-Memory"));
    file.passes = parse_number(header("Argon2-Passes"));
    file.parallelism = parse_number(header("Argon2-Parallelism"));
    file.salt = parse_hex(header("Argon2-Salt"));
  } else if (peek_name() == "Key-Derivation") {
    fail("derivação de chave inesperada no arquivo PuTTY");
  }
  file.private_blob = blob("Private-Lines");
  file.mac_hex = std::string(header("Private-MAC"));
  return file;
}

std::string sha1(std::string_view a, std::string_view b = {}) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = context && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, a.data(), a.size()) == 1 &&
                  EVP_DigestUpdate(context, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) fail("SHA-1 falhou");
  std::string out(reinterpret_cast<const char*>(digest), length);
  OPENSSL_cleanse(digest, sizeof digest);
  return out;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // HMAC with an empty key needs a non-null pointer.
  static const unsigned char kEmpty = 0;
  const void* key_data = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (!HMAC(md, key_data, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &length)) {
    fail("HMAC falhou");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
  if (data.size() % 16 != 0) fail("chave PuTTY cifrada com tamanho inválido");
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (!context) fail("EVP_CIPHER_CTX_new falhou");
  std::string out(data.size() + 16, '\0');
  int written = 0;
  int final_written = 0;
  const bool ok =
      EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
      EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
      EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &final_written) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    fail("decifração da chave PuTTY falhou");
  }
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

std::string mac_input(const PuttyFile& file, std::string_view private_plain) {
  std::string data;
  wire::put_string(data, file.algorithm);
  wire::put_string(data, file.encryption);
  wire::put_string(data, file.comment);
  wire::put_string(data, file.public_blob);
  wire::put_string(data, private_plain);
  return data;
}

// The plain private blob, its MAC checked.
std::string decrypt_and_check(const PuttyFile& file, std::optional<std::string_view> passphrase) {
  const bool encrypted = file.encryption != "none";
  if (encrypted && !passphrase) fail("a chave PuTTY está cifrada e não há passphrase");
  const std::string_view secret = encrypted ? *passphrase : std::string_view();

  Wiped plain;
  Wiped mac_key;
  const EVP_MD* md = nullptr;
  if (file.version == 2) {
    md = EVP_sha1();
    mac_key.bytes = sha1("putty-private-key-file-mac-key", secret);
    if (encrypted) {
      std::string counter0(4, '\0');
      std::string counter1("\0\0\0\1", 4);
      Wiped key(sha1(counter0, secret) + sha1(counter1, secret));
      key.bytes.resize(32);
      plain.bytes = aes256_cbc_decrypt(key.bytes, std::string(16, '\0'), file.private_blob);
    } else {
      plain.bytes = file.private_blob;
    }
  } else {
    md = EVP_sha256();
    if (encrypted) {
      argon2_type type;
      if (file.kdf == "Argon2id") {
        type = Argon2_id;
      } else if (file.kdf == "Argon2i") {
        type = Argon2_i;
      } else if (file.kdf == "Argon2d") {
        type = Argon2_d;
      } else {
        fail("derivação de chave PuTTY não suportada");
      }
      if (file.memory == 0 || file.memory > kMaxArgon2MemoryKiB || file.passes == 0 ||
          file.passes > kMaxArgon2Passes || file.parallelism == 0 || file.parallelism > kMaxArgon2Parallelism) {
        fail("parâmetros Argon2 fora dos limites");
      }
      Wiped derived(std::string(80, '\0'));
      const int rc = argon2_hash(file.passes, file.memory, file.parallelism, secret.data(), secret.size(),
                                 file.salt.data(), file.salt.size(), derived.bytes.data(), derived.bytes.size(),
                                 nullptr, 0, type, ARGON2_VERSION_13);
      if (rc != ARGON2_OK) fail(std::string("Argon2 falhou: ") + argon2_error_message(rc));
      mac_key.bytes = derived.bytes.substr(48, 32);
      Wiped key(derived.bytes.substr(0, 32));
      plain.bytes = aes256_cbc_decrypt(key.bytes, derived.bytes.substr(32, 16), file.private_blob);
    } else {
      plain.bytes = file.private_blob;
    }
  }

  const std::string expected = hmac(md, mac_key.bytes, mac_input(file, plain.bytes));
  const std::string stored = parse_hex(file.mac_hex);
  if (stored.size() != expected.size() || CRYPTO_memcmp(stored.data(), expected.data(), expected.size()) != 0) {
    fail(encrypted ? "passphrase incorreta para a chave PuTTY" : "MAC inválido no arquivo PuTTY");
  }
  return std::move(plain.bytes);
}

// The type-specific private fields of an OpenSSH key, from PuTTY's blobs.
std::string openssh_private_fields(const PuttyFile& file, std::string_view private_plain) {
  wire::Reader pub(file.public_blob);
  wire::Reader priv(private_plain);
  if (pub.string() != file.algorithm) fail("algoritmo da chave pública não confere");
  std::string out;
  const std::string& alg = file.algorithm;
  if (alg == "ssh-rsa") {
    const std::string_view e = pub.string();
    const std::string_view n = pub.string();
    const std::string_view d = priv.string();
    const std::string_view p = priv.string();
    const std::string_view q = priv.string();
    const std::string_view iqmp = priv.string();
    for (const std::string_view part : {n, e, d, iqmp, p, q}) wire::put_string(out, part);
  } else if (alg == "ssh-dss") {
    const std::string_view p = pub.string();
    const std::string_view q = pub.string();
    const std::string_view g = pub.string();
    const std::string_view y = pub.string();
    const std::string_view x = priv.string();
    for (const std::string_view part : {p, q, g, y, x}) wire::put_string(out, part);
  } else if (alg.starts_with("ecdsa-sha2-")) {
    const std::string_view curve = pub.string();
    const std::string_view point = pub.string();
    const std::string_view scalar = priv.string();
    for (const std::string_view part : {curve, point, scalar}) wire::put_string(out, part);
  } else if (alg == "ssh-ed25519") {
    const std::string_view public_key = pub.string();
    const std::string_view seed = priv.string();
    if (public_key.size() != 32 || seed.size() != 32) fail("chave Ed25519 PuTTY com tamanho inválido");
    Wiped secret(std::string(seed) + std::string(public_key));
    wire::put_string(out, public_key);
    wire::put_string(out, secret.bytes);
  } else {
    fail("tipo de chave PuTTY não suportado: " + alg);
  }
  return out;
}

}  // namespace

bool is_putty_key_file(std::string_view text) { return text.starts_with("PuTTY-User-Key-File-"); }

std::string putty_key_to_openssh(std::string_view text, std::optional<std::string_view> passphrase) {
  PuttyFile file;
  try {
    file = parse_file(text);
  } catch (const wire::Truncated&) {
    fail("arquivo PuTTY truncado");
  }
  Wiped plain;
  Wiped fields;
  Wiped section;
  Wiped container;
  try {
    plain.bytes = decrypt_and_check(file, passphrase);
    fields.bytes = openssh_private_fields(file, plain.bytes);
  } catch (const wire::Truncated&) {
    fail("chave PuTTY truncada");
  }
  OPENSSL_cleanse(file.private_blob.data(), file.private_blob.size());

  // Room reserved up front: a growing buffer would leave copies of the key
  // behind in memory it gives back.
  section.bytes.reserve(fields.bytes.size() + file.algorithm.size() + file.comment.size() + 64);
  container.bytes.reserve(section.bytes.capacity() + file.public_blob.size() + 128);
  std::uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  wire::put_u32(section.bytes, check);
  wire::put_u32(section.bytes, check);
  wire::put_string(section.bytes, file.algorithm);
  section.bytes.append(fields.bytes);
  wire::put_string(section.bytes, file.comment);
  for (std::uint8_t pad = 1; section.bytes.size() % 8 != 0; ++pad) section.bytes.push_back(static_cast<char>(pad));

  container.bytes.append("openssh-key-v1", 15);  // with its terminating NUL
  wire::put_string(container.bytes, "none");
  wire::put_string(container.bytes, "none");
  wire::put_string(container.bytes, "");
  wire::put_u32(container.bytes, 1);
  wire::put_string(container.bytes, file.public_blob);
  wire::put_string(container.bytes, section.bytes);

  Wiped encoded(text::base64_encode(container.bytes));
  std::string pem;
  pem.reserve(encoded.bytes.size() + encoded.bytes.size() / 70 + 128);
  pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < encoded.bytes.size(); i += 70) {
    pem.append(encoded.bytes, i, 70);
    pem.push_back('\n');
  }
  pem.append("-----END OPENSSH PRIVATE KEY-----\n");
  return pem;
}

}  // namespace qv
