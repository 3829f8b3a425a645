#pragma once

// The recogniser's model files and the locales each one transcribes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speech::whisper_backend {

// One model file, known by name, size and SHA-256; a file that differs in
// either is not this model.
struct ModelFile {
  std::string_view name;
  std::uint64_t size;
  std::string_view sha256;  // lower-case hex
  // The models archive of the release that ships it:
  // vellane-speech-models-<archive>-<version>.tar.
  std::string_view archive;
};

// OpenAI's Whisper models in whisper.cpp's ggml form, and the Silero voice
// activity model that tells speech from silence and noise.
extern const ModelFile kEnglishModel;       // tiny.en
extern const ModelFile kMultilingualModel;  // base
extern const ModelFile kVoiceActivityModel;

struct LocaleModel {
  std::string tag;            // BCP 47, canonical form
  std::string_view language;  // Whisper's language code
  const ModelFile* model;
};

// The locales listed as supported, one or a few regions per language,
// sorted by tag.
const std::vector<LocaleModel>& supportedLocaleModels();

// The supported locale a canonical tag asks for: a bare language in its
// most likely region (or else its first listed one); any other tag whose
// language a model serves, in every region and script, as it is written,
// without extensions ("es-MX", "zh-Hant-TW", "de-CH-u-co-phonebk" as
// "de-CH"). Nothing for a language no model serves.
std::optional<LocaleModel> supportedLocaleModel(std::string_view tag);

}  // namespace speech::whisper_backend
