#pragma once

#include <functional>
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

// A result while listening: volatile text that the next one replaces, or
// final text that stays, with where it lies in the audio.
struct LiveResult {
  bool isFinal = false;
  std::string text;  // trimmed; a volatile one may be empty (nothing is pending)
  std::optional<AudioTimeRange> range;
};

// Speech work over the platform's speech framework; keeps nothing between calls.
class AppleSpeechEngine {
 public:
  explicit AppleSpeechEngine(SpeechFramework& framework) : framework_(framework) {}

  bool isAvailable() { return framework_.transcriberIsAvailable(); }
  Outcome<std::vector<std::string>> supportedLocales();
  Outcome<std::string> prepare(const std::string& locale);
  Outcome<std::string> transcribe(const std::string& locale, const std::string& audioPath);
  // Transcribes the audio read from `fd` as it comes, reporting each result
  // to onResult (on a thread of the engine's) as it is known; gives the
  // whole transcript, the final texts joined as transcribe joins them, once
  // the input has ended.
  Outcome<std::string> listen(const std::string& locale, int fd, const PcmFormat& format,
                              const std::function<void(const LiveResult&)>& onResult);

 private:
  EngineError unavailable();
  // Runs `feed` over the module's analyzer while a collector reads the
  // results; gives the final texts joined.
  template <class Feed>
  Outcome<std::string> analyse(Transcriber& module, Feed feed, const std::function<void(const LiveResult&)>& onResult);

  SpeechFramework& framework_;
};

}  // namespace speech
