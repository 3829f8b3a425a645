#include "host_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <libssh/server.h>

#include "base64.hpp"
#include "unique_fd.hpp"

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

std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The text of the key file, or nothing when it is missing, a link, not a
// regular file or too large to be a key. A key file that others may read is
// made private first.
std::optional<std::string> readKeyFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  constexpr off_t kMaxKeyFile = 64 * 1024;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxKeyFile) {
    return std::nullopt;
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return text;
}

// Writes the key file whole or not at all: a temporary file beside it,
// renamed over it (over a link, not through it).
std::optional<Error> writeKeyFile(const std::string& dir, const std::string& path, const std::string& text) {
  std::string temporary = (std::filesystem::path(dir) / ".host_ed25519.XXXXXX").string();
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return Error{systemError("create", temporary)};
  const auto failed = [&](const std::string& what) {
    Error error{systemError(what, temporary)};
    ::unlink(temporary.c_str());
    return error;
  };
  if (::fchmod(fd.get(), 0600) != 0) return failed("chmod");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("write");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return failed("sync");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed("rename");
  if (UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.valid()) ::fsync(folder.get());
  return std::nullopt;
}

// A signer for a private key text, when the server can use the key.
std::optional<HostSigner> signerFor(const std::string& text) {
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, refusePassphrase, nullptr, &raw) != SSH_OK) {
    return std::nullopt;
  }
  HostSigner signer{SshKey(raw), {}, text};
  if (!ssh_key_is_private(signer.key.get()) || !serverCopy(signer)) return std::nullopt;
  signer.publicKey = authorizedKeyText(signer.key.get());
  if (signer.publicKey.empty()) return std::nullopt;
  return signer;
}

Result<HostSigner> generate(const std::string& dir, const std::string& path) {
  ssh_key raw = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK) return Error{"generate ed25519 key failed"};
  SshKey key(raw);
  char* exported = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &exported) != SSH_OK) {
    return Error{"encode host key failed"};
  }
  const std::string text = withComment(exported, kHostKeyComment);
  ssh_string_free_char(exported);
  auto signer = text.empty() ? std::nullopt : signerFor(text);
  if (!signer) return Error{"encode host key failed"};
  if (auto error = writeKeyFile(dir, path, text)) return *error;
  return std::move(*signer);
}

// Splits off the next field of an authorized-keys line; quoted parts of
// options may hold spaces.
bool nextToken(std::string_view& rest, std::string_view& token, bool quotes) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  std::size_t i = 0;
  bool quoted = false;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (quotes && c == '\\' && quoted && i + 1 < rest.size()) {
      ++i;
      continue;
    }
    if (quotes && c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\t')) break;
  }
  if (quoted) return false;
  token = rest.substr(0, i);
  rest.remove_prefix(i);
  return true;
}

SshKey parseKey(std::string_view type, std::string_view blob64) {
  const enum ssh_keytypes_e kind = ssh_key_type_from_name(std::string(type).c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return nullptr;
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(std::string(blob64).c_str(), kind, &key) != SSH_OK) return nullptr;
  return SshKey(key);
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

SshKey authorizedKey(std::string_view line) {
  // "type blob [comment]", or "options type blob [comment]".
  for (bool withOptions : {false, true}) {
    std::string_view rest = line;
    std::string_view token, type, blob;
    if (withOptions && !nextToken(rest, token, true)) continue;
    if (!nextToken(rest, type, false) || !nextToken(rest, blob, false)) continue;
    if (SshKey key = parseKey(type, blob)) return key;
  }
  return nullptr;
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
  if (const auto text = readKeyFile(path)) {
    if (auto signer = signerFor(*text)) return std::move(*signer);
  }
  return generate(stateDir, path);
}

SshKey serverCopy(const HostSigner& signer) {
  ssh_key copy = nullptr;
  if (ssh_pki_import_privkey_base64(signer.privateKey.c_str(), nullptr, refusePassphrase, nullptr, &copy) != SSH_OK) {
    return nullptr;
  }
  // Whether a server can use it: a bind of its own takes a copy.
  ssh_bind bind = ssh_bind_new();
  ssh_key probe = nullptr;
  const bool usable = bind != nullptr &&
                      ssh_pki_import_privkey_base64(signer.privateKey.c_str(), nullptr, refusePassphrase, nullptr,
                                                    &probe) == SSH_OK &&
                      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, probe) == SSH_OK;
  if (!usable && probe != nullptr) ssh_key_free(probe);
  if (bind != nullptr) ssh_bind_free(bind);
  if (!usable) {
    ssh_key_free(copy);
    return nullptr;
  }
  return SshKey(copy);
}

}  // namespace tunnel
