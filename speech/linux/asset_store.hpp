#pragma once

// Speech models on Linux: where a locale's model comes from (the system's
// pocketsphinx model package) and the per-user store it is installed into.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace speech::linux_backend {

// The three parts the recogniser loads.
struct ModelFiles {
  std::filesystem::path acousticModel;  // folder
  std::filesystem::path languageModel;
  std::filesystem::path dictionary;
};

class AssetStore {
 public:
  // VELLANE_SPEECH_ASSETS overrides the store folder (default: the user's
  // data folder); VELLANE_SPEECH_MODEL_SOURCE the folder of model sources
  // (default: Debian's pocketsphinx models).
  static AssetStore fromEnvironment();
  AssetStore(std::filesystem::path store, std::filesystem::path sources)
      : store_(std::move(store)), sources_(std::move(sources)) {}

  // Locales with a known source or an installed model, as BCP 47 tags, sorted.
  std::vector<std::string> locales() const;
  std::optional<ModelFiles> installed(const std::string& tag) const;
  std::optional<ModelFiles> source(const std::string& tag) const;

  // Copies the source model into the store. The copy is made in a
  // temporary folder and renamed into place, so a crash never leaves a half
  // installed model. Returns an error text on failure.
  std::optional<std::string> install(const std::string& tag) const;

 private:
  std::filesystem::path store_;
  std::filesystem::path sources_;
};

// Finds the model parts inside one model folder.
std::optional<ModelFiles> findModel(const std::filesystem::path& folder);

// The canonical BCP 47 form of a locale identifier ("en_US", "en-us" ->
// "en-US"), or nothing when it cannot be parsed.
std::optional<std::string> canonicalTag(const std::string& identifier);

}  // namespace speech::linux_backend
