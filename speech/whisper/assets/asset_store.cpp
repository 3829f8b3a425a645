#include "asset_store.hpp"

#include <fcntl.h>
// The plain SHA-256 calls, deprecated in OpenSSL 3 for the digest API: that
// API fetches the algorithm from the default provider, which brings every
// algorithm of the library (4 MB) into a program that only checks files.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <utility>
#include <variant>
#include <vector>

#include "platform.hpp"
#include "unique_fd.hpp"

namespace speech::whisper_backend {

namespace fs = std::filesystem;

namespace {

fs::path shippedModels() {
  const fs::path self = programPath();
  if (self.empty()) return {};
  return self.parent_path().parent_path() / "share" / "vellane-speech" / "models";
}

class Sha256 {
 public:
  Sha256() { ok_ = SHA256_Init(&context_) == 1; }

  bool ok() const { return ok_; }
  void update(const unsigned char* data, std::size_t size) { ok_ = ok_ && SHA256_Update(&context_, data, size) == 1; }
  // Lower-case hex; empty when hashing failed.
  std::string hex() {
    unsigned char value[SHA256_DIGEST_LENGTH];
    if (!ok_ || SHA256_Final(value, &context_) != 1) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : value) {
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
    }
    return out;
  }

 private:
  SHA256_CTX context_;
  bool ok_ = false;
};

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a regular file of the model's size to its end, copying it to `copyTo`
// when that is open, and tells whether its SHA-256 is the model's. An error
// text when reading or writing fails.
std::variant<bool, std::string> provenCopy(const fs::path& from, const ModelFile& model, int copyTo) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return from.string() + ": " + std::strerror(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != model.size) {
    return false;
  }
  Sha256 digest;
  if (!digest.ok()) return std::string("SHA-256 is not available");
  std::vector<unsigned char> block(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return from.string() + ": " + std::strerror(errno);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    digest.update(block.data(), static_cast<std::size_t>(n));
    if (copyTo >= 0 && !writeAll(copyTo, block.data(), static_cast<std::size_t>(n))) return std::string(std::strerror(errno));
  }
  return total == model.size && digest.hex() == model.sha256;
}

// What identifies one state of a file: whatever writes to it, replaces or
// touches it changes one of these.
std::string identity(const struct stat& st) {
  std::ostringstream out;
  const struct timespec modified = modifiedAt(st);
  const struct timespec changed = changedAt(st);
  out << st.st_dev << ' ' << st.st_ino << ' ' << st.st_size << ' ' << modified.tv_sec << '.' << modified.tv_nsec << ' '
      << changed.tv_sec << '.' << changed.tv_nsec;
  return out.str();
}

struct Identity {
  std::string text;
  bool settled;  // last changed long enough ago for its times to tell any later change apart
};

std::optional<Identity> identityOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // File times come from a coarse clock (a second or two on some file
  // systems): a write in the same tick as the proof would leave them as they
  // were. A file changed in the last two seconds is proven again next time
  // rather than trusted. The age is taken to the nanosecond: time() is
  // coarser than the kernel's file times and may still name the previous
  // second just after one began, which made a file two seconds old look one.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec changed = changedAt(st);
  const std::int64_t ageNs = (static_cast<std::int64_t>(now.tv_sec) - changed.tv_sec) * 1'000'000'000 + (now.tv_nsec - changed.tv_nsec);
  return Identity{identity(st), ageNs >= 2'000'000'000};
}

// The text of a file that only its owner, this user, could have written:
// empty for any other.
std::string ownText(const fs::path& file) {
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || st.st_uid != ::geteuid()) return "";
  std::string text;
  char buffer[256];
  for (ssize_t n; in.get() >= 0 && (n = ::read(in.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// What is wrong with the proof of a model installed from `source`, if anything.
std::optional<std::string> failedProof(const std::variant<bool, std::string>& proven, const ModelFile& model,
                                       const fs::path& source) {
  if (const auto* failure = std::get_if<std::string>(&proven)) {
    return "Could not install the speech model " + std::string(model.name) + ": " + *failure;
  }
  if (!std::get<bool>(proven)) return "The speech model source " + source.string() + " is damaged.";
  return std::nullopt;
}

}  // namespace

AssetStore AssetStore::fromEnvironment() {
  const char* store = std::getenv("VELLANE_SPEECH_ASSETS");
  const char* sources = std::getenv("VELLANE_SPEECH_MODEL_SOURCE");
  return AssetStore(store != nullptr && *store != '\0' ? fs::path(store) : userDataFolder() / "vellane-speech" / "assets",
                    sources != nullptr && *sources != '\0' ? fs::path(sources) : shippedModels());
}

bool AssetStore::installed(const ModelFile& model) const {
  // A file once proven by its hash is trusted while it stays exactly as it
  // was; hashing tens of megabytes on every request would cost more than
  // some transcriptions.
  const auto before = identityOf(path(model));
  if (!before) return false;
  const std::string stamp = std::string(model.sha256) + ' ' + before->text;
  if (before->settled && stampsTrusted() && ownText(stampPath(model)) == stamp) return true;
  const auto proven = provenCopy(path(model), model, -1);
  if (!std::holds_alternative<bool>(proven) || !std::get<bool>(proven)) return false;
  const auto after = identityOf(path(model));
  if (before->settled && after && after->text == before->text) writeStamp(model, stamp);
  return true;
}

bool AssetStore::stampsTrusted() const {
  // Whoever may write into the store could replace a model and write a
  // stamp that vouches for it: a stamp counts only in a folder that is this
  // user's alone to change.
  struct stat st {};
  return ::stat(store_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void AssetStore::writeStamp(const ModelFile& model, const std::string& stamp) const {
  // Best effort: without a stamp the next run proves the hash again.
  std::string staging = (store_ / (".stamp-" + std::string(model.name) + "-XXXXXX")).string();
  UniqueFd out(::mkostemp(staging.data(), O_CLOEXEC));
  if (out.get() < 0) return;
  if (!writeAll(out.get(), reinterpret_cast<const unsigned char*>(stamp.data()), stamp.size()) ||
      ::close(out.release()) != 0 || ::rename(staging.c_str(), stampPath(model).c_str()) != 0) {
    ::unlink(staging.c_str());
  }
}

bool AssetStore::installable(const ModelFile& model) const {
  std::error_code ec;
  return !sources_.empty() && fs::is_regular_file(sources_ / model.name, ec) &&
         fs::file_size(sources_ / model.name, ec) == model.size;
}

std::optional<std::string> AssetStore::install(const ModelFile& model) const {
  const std::string name(model.name);
  std::error_code ec;
  // The store is the user's alone (see stampsTrusted); its parents are
  // made as folders usually are.
  fs::create_directories(store_.parent_path(), ec);
  if (!ec && ::mkdir(store_.c_str(), 0700) != 0 && errno != EEXIST) ec.assign(errno, std::generic_category());
  if (ec) return "Could not create the speech asset folder " + store_.string() + ": " + ec.message();

  // One installation at a time in a store: another program may be
  // installing the same model right now, and its half-written file is not a
  // leftover. The lock goes with the descriptor, also when a program dies.
  UniqueFd folder(::open(store_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return "Could not open the speech asset folder " + store_.string() + ": " + std::strerror(errno);
  while (::flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return "Could not lock the speech asset folder " + store_.string() + ": " + std::strerror(errno);
  }
  if (installed(model)) return std::nullopt;

  // Leftovers of an installation that was cut short go first.
  const std::string leftover = ".install-" + name + "-";
  for (const auto& entry : fs::directory_iterator(store_, ec)) {
    if (entry.path().filename().string().starts_with(leftover)) fs::remove(entry.path(), ec);
  }
  // A hard link when the source is on the store's file system, so that a
  // model sits on the disk once; a copy otherwise. Either is proven by its
  // hash before it takes the model's name.
  const fs::path source = sources_ / model.name;
  std::string staging = (store_ / (leftover + "linked")).string();
  std::optional<std::string> error;
  if (::link(source.c_str(), staging.c_str()) == 0) {
    error = failedProof(provenCopy(staging, model, -1), model, source);
  } else {
    staging = (store_ / (leftover + "XXXXXX")).string();
    UniqueFd out(::mkostemp(staging.data(), O_CLOEXEC));
    if (out.get() < 0) return "Could not create a file in " + store_.string() + ": " + std::strerror(errno);
    error = failedProof(provenCopy(source, model, out.get()), model, source);
    if (!error && (::fchmod(out.get(), 0644) != 0 || ::fsync(out.get()) != 0 || ::close(out.release()) != 0)) {
      error = "Could not install the speech model " + name + ": " + std::strerror(errno);
    }
  }
  if (!error && ::rename(staging.c_str(), path(model).c_str()) != 0) {
    error = "Could not install the speech model " + name + ": " + std::strerror(errno);
  }
  if (error) {
    ::unlink(staging.c_str());
    return error;
  }
  // The rename itself reaches the disk with the folder. The new file is
  // stamped by the first use that finds it settled.
  ::fsync(folder.get());
  return std::nullopt;
}

}  // namespace speech::whisper_backend
