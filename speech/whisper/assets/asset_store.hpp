#pragma once

// Speech model files: the source folder they are installed from
// (shipped beside the program) and the per-user store they are installed
// into. A file counts only when its size and SHA-256 are the model's.
#include <filesystem>
#include <optional>
#include <string>

#include "speech_models.hpp"

namespace speech::whisper_backend {

class AssetStore {
 public:
  // VELLANE_SPEECH_ASSETS overrides the store folder (default: the user's
  // data folder); VELLANE_SPEECH_MODEL_SOURCE the source folder (default:
  // share/vellane-speech/models beside the program's bin folder).
  static AssetStore fromEnvironment();
  AssetStore(std::filesystem::path store, std::filesystem::path sources)
      : store_(std::move(store)), sources_(std::move(sources)) {}

  // The store holds the model, whole. A damaged or truncated file does not
  // count. The hash is proven once; a stamp beside the file then vouches for
  // it as long as the file keeps its size, times and inode, and as long as
  // the store is a folder no other user may write to (it is made 0700).
  bool installed(const ModelFile& model) const;
  // The source folder holds a file of the model's size; installing proves
  // its hash.
  bool installable(const ModelFile& model) const;
  bool usable(const ModelFile& model) const { return installable(model) || installed(model); }

  // Installs the model from the source folder into the store: linked (on
  // the same file system) or copied to a temporary name, proven by its hash
  // and renamed into place, so that the store never holds a partial or wrong
  // model. Installations into one store
  // take turns; a model installed meanwhile is not installed again. An error
  // text on failure.
  std::optional<std::string> install(const ModelFile& model) const;

  std::filesystem::path path(const ModelFile& model) const { return store_ / model.name; }
  const std::filesystem::path& folder() const { return store_; }
  const std::filesystem::path& sources() const { return sources_; }

 private:
  std::filesystem::path stampPath(const ModelFile& model) const { return store_ / (".verified-" + std::string(model.name)); }
  void writeStamp(const ModelFile& model, const std::string& stamp) const;
  bool stampsTrusted() const;

  std::filesystem::path store_;
  std::filesystem::path sources_;
};

}  // namespace speech::whisper_backend
