#pragma once

#include <string>
#include <variant>
#include <vector>

#include "speech_framework.hpp"

namespace speech {

// The engine's own errors.
struct Failure {
  enum class Kind { UnsupportedLocale, Unavailable, UnknownAssetStatus };
  Kind kind;
  std::string locale;  // UnsupportedLocale: as the caller gave it
  std::string reason;  // what the platform lacks, when it can say

  std::string description() const;
};

using EngineError = std::variant<Failure, FrameworkError>;

template <class T>
using Outcome = std::variant<T, EngineError>;

// Speech work over the platform's speech framework; keeps nothing between calls.
class AppleSpeechEngine {
 public:
  explicit AppleSpeechEngine(SpeechFramework& framework) : framework_(framework) {}

  bool isAvailable() { return framework_.transcriberIsAvailable(); }
  Outcome<std::vector<std::string>> supportedLocales();
  Outcome<std::string> prepare(const std::string& locale);
  Outcome<std::string> transcribe(const std::string& locale, const std::string& audioPath);

 private:
  EngineError unavailable();

  SpeechFramework& framework_;
};

}  // namespace speech
