#include "host_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base64.hpp"

namespace tunnel {

namespace {

constexpr const char* kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr const char* kEnd = "-----END OPENSSH PRIVATE KEY-----";

// Never ask for a passphrase: an encrypted key counts as unusable.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

struct Reader {
  std::string_view data;
  bool ok = true;
  std::uint32_t u32() {
    if (data.size() < 4) return ok = false, 0;
    const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
    const std::uint32_t v = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    data.remove_prefix(4);
    return v;
  }
  std::string_view string() {
    const std::uint32_t n = u32();
    if (!ok || data.size() < n) return ok = false, std::string_view();
    std::string_view s = data.substr(0, n);
    data.remove_prefix(n);
    return s;
  }
};

void putU32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

Result<SshKey> generateAndWrite(const std::string& path) {
  ssh_key raw = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK) return Error{"generate ed25519 key failed"};
  SshKey key(raw);
  char* exported = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &exported) != SSH_OK) {
    return Error{"encode host key failed"};
  }
  const std::string text = withComment(exported, kHostKeyComment);
  ssh_string_free_char(exported);
  if (text.empty()) return Error{"encode host key failed"};

  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error{"open " + path + ": " + std::strerror(errno)};
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error{"write " + path + ": " + std::strerror(errno)};
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return Error{"sync " + path + ": " + std::strerror(errno)};
  return key;
}

}  // namespace

std::string withComment(const std::string& armoured, const std::string& comment) {
  const auto begin = armoured.find(kBegin);
  const auto end = armoured.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos) return {};
  std::string body;
  for (char c : armoured.substr(begin + std::strlen(kBegin), end - begin - std::strlen(kBegin))) {
    if (c != '\n' && c != '\r') body += c;
  }
  const auto decoded = base64Decode(body);
  if (!decoded) return {};

  static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  Reader r{*decoded};
  if (!r.data.starts_with(kMagic)) return {};
  r.data.remove_prefix(kMagic.size());
  const auto cipher = r.string();
  const auto kdf = r.string();
  const auto kdfOptions = r.string();
  const auto count = r.u32();
  const auto publicBlob = r.string();
  Reader priv{r.string()};
  if (!r.ok || cipher != "none" || kdf != "none" || count != 1) return {};
  const auto check1 = priv.u32();
  const auto check2 = priv.u32();
  const auto type = priv.string();
  const auto publicKey = priv.string();
  const auto privateKey = priv.string();
  if (!priv.ok) return {};

  std::string section;
  putU32(section, check1);
  putU32(section, check2);
  putString(section, type);
  putString(section, publicKey);
  putString(section, privateKey);
  putString(section, comment);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;

  std::string container(kMagic);
  putString(container, cipher);
  putString(container, kdf);
  putString(container, kdfOptions);
  putU32(container, 1);
  putString(container, publicBlob);
  putString(container, section);

  const std::string encoded = base64Encode(container);
  std::string out = std::string(kBegin) + "\n";
  for (std::size_t i = 0; i < encoded.size(); i += 70) out += encoded.substr(i, 70) + "\n";
  out += std::string(kEnd) + "\n";
  return out;
}

std::string authorizedKeyText(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return {};
  const enum ssh_keytypes_e type = ssh_key_type(key);
  const char* name = (type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384 || type == SSH_KEYTYPE_ECDSA_P521)
                         ? ssh_pki_key_ecdsa_name(key)
                         : ssh_key_type_to_char(type);
  std::string text = std::string(name != nullptr ? name : "") + " " + b64;
  ssh_string_free_char(b64);
  return text;
}

Result<HostSigner> loadOrCreateHostSigner(const std::string& stateDir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(stateDir, ec)) {
    // Created with its missing parents, each 0700; an existing one is kept as it is.
    std::filesystem::path partial;
    for (const auto& part : std::filesystem::path(stateDir)) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error{"mkdir " + partial.string() + ": " + std::strerror(errno)};
      }
    }
  }
  const std::string path = (std::filesystem::path(stateDir) / kHostKeyFile).string();

  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_file(path.c_str(), nullptr, refusePassphrase, nullptr, &raw) == SSH_OK) {
    SshKey key(raw);
    if (ssh_key_is_private(key.get())) {
      HostSigner signer{std::move(key), {}};
      signer.publicKey = authorizedKeyText(signer.key.get());
      if (!signer.publicKey.empty()) return signer;
    }
  }
  auto made = generateAndWrite(path);
  if (auto* error = std::get_if<Error>(&made)) return *error;
  HostSigner signer{std::move(std::get<SshKey>(made)), {}};
  signer.publicKey = authorizedKeyText(signer.key.get());
  return signer;
}

}  // namespace tunnel
