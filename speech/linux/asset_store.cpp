/*
 * Maps locale identifiers to speech model folders and copies models from a source folder into a
 * store. canonicalTag gives differently spelled folder names one tag, and findModel decides
 * whether a folder holds a complete model. install takes what source finds, assembles it in a
 * hidden folder inside the store and renames that to the tag, which is where installed looks.
 * Nothing is cached, so each lookup reads the folders anew.
 */
#include "asset_store.hpp"

#include <unicode/uloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

namespace speech::linux_backend {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAcousticFolder = "acoustic";
constexpr const char* kLanguageModel = "language.lm.bin";
constexpr const char* kDictionary = "pronunciation.dict";

fs::path userDataFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".local" / "share";
  return fs::temp_directory_path();
}

}  // namespace

std::optional<std::string> canonicalTag(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 100) return std::nullopt;
  char canonical[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  uloc_canonicalize(identifier.c_str(), canonical, sizeof canonical, &status);
  // ICU reports a result that exactly fills the buffer as a warning, not a failure. Such text
  // lacks its closing zero and could not be passed on as a C string.
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  char tag[ULOC_FULLNAME_CAPACITY];
  status = U_ZERO_ERROR;
  // Strict mode fails on an ill-formed part instead of dropping it. "en_us" becomes "en_US" above
  // and "en-US" here; "und" means that no language was found.
  const int32_t length = uloc_toLanguageTag(canonical, tag, sizeof tag, /*strict=*/true, &status);
  if (U_FAILURE(status) || length <= 0 || std::string_view(tag, static_cast<std::size_t>(length)) == "und") {
    return std::nullopt;
  }
  return std::string(tag, static_cast<std::size_t>(length));
}

AssetStore AssetStore::fromEnvironment() {
  const char* store = std::getenv("VELLANE_SPEECH_ASSETS");
  const char* sources = std::getenv("VELLANE_SPEECH_MODEL_SOURCE");
  return AssetStore(store != nullptr && *store != '\0' ? fs::path(store) : userDataFolder() / "vellane-speech" / "assets",
                    sources != nullptr ? fs::path(sources) : fs::path("/usr/share/pocketsphinx/model"));
}

std::optional<ModelFiles> findModel(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  ModelFiles files;
  // An installed model has fixed names; a source folder is laid out as the
  // system package lays it out: an acoustic model folder (with its mdef),
  // a language model and a pronunciation dictionary.
  if (fs::exists(folder / kAcousticFolder / "mdef", ec)) {
    files = {folder / kAcousticFolder, folder / kLanguageModel, folder / kDictionary};
  } else {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
    // Directory order is unspecified, so sorting makes the first match below the same on every
    // run.
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
      // Of "en-us-phone.lm.bin" and "en-us.lm.bin" the first sorts earlier, so without the test
      // for "phone" it would be taken as the language model.
      const std::string name = path.filename().string();
      if (fs::is_directory(path, ec) && fs::exists(path / "mdef", ec)) {
        if (files.acousticModel.empty()) files.acousticModel = path;
      } else if (name.ends_with(".lm.bin") && name.find("phone") == std::string::npos) {
        if (files.languageModel.empty()) files.languageModel = path;
      } else if (name.ends_with(".dict")) {
        if (files.dictionary.empty()) files.dictionary = path;
      }
    }
  }
  // An empty path is no regular file, so this also catches a part that was not found.
  if (files.acousticModel.empty() || !fs::is_regular_file(files.languageModel, ec) ||
      !fs::is_regular_file(files.dictionary, ec)) {
    return std::nullopt;
  }
  return files;
}

std::vector<std::string> AssetStore::locales() const {
  std::set<std::string> tags;
  std::error_code ec;
  for (const fs::path& root : {sources_, store_}) {
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      const std::string name = entry.path().filename().string();
      // The staging folders of install begin with a dot and must not be offered as locales.
      if (name.starts_with(".")) continue;
      auto tag = canonicalTag(name);
      if (tag && findModel(entry.path())) tags.insert(*tag);
    }
  }
  return {tags.begin(), tags.end()};
}

std::optional<ModelFiles> AssetStore::installed(const std::string& tag) const { return findModel(store_ / tag); }

std::optional<ModelFiles> AssetStore::source(const std::string& tag) const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sources_, ec)) {
    // A name that gives no tag matches nothing, and a match without a complete model lets the
    // search go on.
    if (canonicalTag(entry.path().filename().string()) == tag) {
      if (auto files = findModel(entry.path())) return files;
    }
  }
  return std::nullopt;
}

std::optional<std::string> AssetStore::install(const std::string& tag) const {
  const auto from = source(tag);
  if (!from) return "No speech model source is known for " + tag + ".";
  std::error_code ec;
  fs::create_directories(store_, ec);
  if (ec) return "Could not create the speech asset folder " + store_.string() + ": " + ec.message();

  // Leftovers of an installation that was cut short are removed first.
  for (const auto& entry : fs::directory_iterator(store_, ec)) {
    if (entry.path().filename().string().starts_with(".install-" + tag + "-")) fs::remove_all(entry.path(), ec);
  }
  // mkdtemp replaces the X characters in place. Staging inside the store lets the finished folder
  // be moved by a plain rename instead of a second copy.
  std::string pattern = (store_ / (".install-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return "Could not create a temporary folder in " + store_.string() + ".";
  const fs::path staging = pattern;

  fs::copy(from->acousticModel, staging / kAcousticFolder, fs::copy_options::recursive, ec);
  if (!ec) fs::copy_file(from->languageModel, staging / kLanguageModel, ec);
  if (!ec) fs::copy_file(from->dictionary, staging / kDictionary, ec);
  // The data is flushed before the rename so that the final name does not reach the disk ahead of
  // its contents. The rename fails on a folder that is not empty, so a model already in place is
  // not replaced.
  if (!ec) {
    ::sync();
    fs::rename(staging, store_ / tag, ec);
  }
  if (ec) {
    // A separate code keeps the clean-up from overwriting the error reported below.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return "Could not install the speech model for " + tag + ": " + ec.message();
  }
  return std::nullopt;
}

}  // namespace speech::linux_backend
