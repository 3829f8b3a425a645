#pragma once

// The on-device speech framework as the engine sees it: exactly the
// operations the engine uses, so that each platform supplies one backend.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace speech {

// An error of the framework or of the audio-file reader, passed through to
// the user unchanged.
struct FrameworkError {
  std::string description;
};

template <class T>
using Expected = std::variant<T, FrameworkError>;

struct Locale {
  std::string identifier;  // as the locale was made; see bcp47Identifier
};

// Asset inventory statuses. A framework may report values this program does
// not know; they arrive as other values of the enumeration.
enum class AssetStatus : int { Unsupported = 0, Supported = 1, Downloading = 2, Installed = 3 };

// Options of a transcriber module.
struct TranscriberSettings {
  enum TranscriptionOption : unsigned { kEtiquetteReplacements = 1u << 0 };
  enum ReportingOption : unsigned { kVolatileResults = 1u << 0, kAlternativeTranscriptions = 1u << 1, kFastResults = 1u << 2 };
  enum AttributeOption : unsigned { kAudioTimeRange = 1u << 0, kTranscriptionConfidence = 1u << 1 };

  unsigned transcriptionOptions = 0;
  unsigned reportingOptions = 0;
  unsigned attributeOptions = 0;

  // The framework's preset for time-indexed transcription with alternatives.
  static TranscriberSettings timeIndexedTranscriptionWithAlternatives() {
    return {0, kAlternativeTranscriptions, kAudioTimeRange};
  }
};

// Where a result lies in the audio, in seconds from its start.
struct AudioTimeRange {
  double start = 0;
  double end = 0;
};

struct TranscriptionResult {
  bool isFinal = false;
  std::string text;
  std::optional<AudioTimeRange> range = std::nullopt;  // with the audio time range attribute
};

// The results a transcriber module reports while an analyzer feeds it.
class ResultStream {
 public:
  virtual ~ResultStream() = default;
  // The next result; nothing once the stream has ended.
  virtual Expected<std::optional<TranscriptionResult>> next() = 0;
  // Ends the stream for its reader at once.
  virtual void cancel() = 0;
};

// A transcriber module for one locale.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual ResultStream& results() = 0;
};

class InstallationRequest {
 public:
  virtual ~InstallationRequest() = default;
  virtual std::optional<FrameworkError> downloadAndInstall() = 0;
};

class AudioFile {
 public:
  virtual ~AudioFile() = default;
};

// Raw audio as a capture gives it: one channel of little-endian samples.
struct PcmFormat {
  enum class Encoding { S16le, F32le };
  Encoding encoding = Encoding::S16le;
  int rate = 16000;  // samples a second, above 0
};

// Audio that arrives while it is analysed, until its input ends.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
};

// Drives the modules it was made with over audio.
class Analyzer {
 public:
  virtual ~Analyzer() = default;
  // Feeds the whole file; gives the time of its last sample in seconds, or
  // nothing when there was none.
  virtual Expected<std::optional<double>> analyzeSequence(AudioFile& file) = 0;
  // Feeds the audio as it arrives, until its input ends; gives the time of
  // its last sample in seconds, or nothing when there was none. Volatile
  // results come while it runs when the module reports them.
  virtual Expected<std::optional<double>> analyzeStream(AudioStream& stream) = 0;
  // Finishes the analysis of everything up to `through` and ends the results.
  virtual std::optional<FrameworkError> finalizeAndFinish(double through) = 0;
  // Drops pending audio and ends the results at once.
  virtual void cancelAndFinishNow() = 0;
};

class SpeechFramework {
 public:
  virtual ~SpeechFramework() = default;

  virtual bool transcriberIsAvailable() = 0;
  // Why the transcriber is not available, in a sentence, when the platform
  // can tell (what it looked for and where); empty otherwise.
  virtual std::string unavailableReason() { return {}; }
  // Why a locale is not supported, when the platform can say more than
  // that (a language it knows whose model is not there).
  virtual std::string unsupportedReason(const Locale&) { return {}; }
  virtual std::vector<Locale> supportedLocales() = 0;
  virtual std::optional<Locale> supportedLocale(const Locale& equivalentTo) = 0;
  virtual std::unique_ptr<Transcriber> makeTranscriber(const Locale& locale, const TranscriberSettings& settings) = 0;

  virtual Expected<AssetStatus> assetStatus(const Transcriber& module) = 0;
  // A request that installs what the module lacks; nothing when nothing is
  // to be done.
  virtual Expected<std::unique_ptr<InstallationRequest>> assetInstallationRequest(const Transcriber& module) = 0;

  virtual Expected<std::unique_ptr<AudioFile>> openAudioFile(const std::string& path) = 0;
  // Audio read from the descriptor `fd` as it comes, in `format`; an error
  // when the format cannot be transcribed.
  virtual Expected<std::unique_ptr<AudioStream>> openAudioStream(int fd, const PcmFormat& format) = 0;
  virtual std::unique_ptr<Analyzer> makeAnalyzer(Transcriber& module) = 0;

  virtual Locale makeLocale(const std::string& identifier) = 0;
  virtual std::string bcp47Identifier(const Locale& locale) = 0;
};

// The backend of the platform the program is built for.
std::unique_ptr<SpeechFramework> makePlatformSpeechFramework();

}  // namespace speech
