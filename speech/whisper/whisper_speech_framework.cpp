// The speech framework on whisper.cpp: Whisper recognising on the device,
// the audio readers (audio/open_audio_file.hpp), and a per-user store of
// installed model files.
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "asset_store.hpp"
#include "live_recogniser.hpp"
#include "locale_tags.hpp"
#include "open_audio_file.hpp"
#include "pcm_stream.hpp"
#include "sample_source.hpp"
#include "to_recogniser_rate.hpp"
#include "speech_framework.hpp"
#include "speech_models.hpp"
#include "transcript_text.hpp"
#include "whisper_recogniser.hpp"

namespace speech {

namespace {

using whisper_backend::AssetStore;
using whisper_backend::canonicalTag;
using whisper_backend::kVoiceActivityModel;
using whisper_backend::LocaleModel;
using whisper_backend::ModelFile;

// Results handed from the analyzer (the feeding thread) to the reader of the
// stream (the engine's collector).
class QueueResultStream : public ResultStream {
 public:
  // Blocks until a result is queued or the stream has ended. Results queued before the end are
  // still handed out one by one; only an ended stream with an empty queue gives the empty optional
  // that tells the reader to stop.
  Expected<std::optional<TranscriptionResult>> next() override {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || ended_; });
    if (items_.empty()) return std::optional<TranscriptionResult>();
    TranscriptionResult item = std::move(items_.front());
    items_.pop_front();
    return std::optional<TranscriptionResult>(std::move(item));
  }
  // Wakes a waiting reader but keeps what is already queued, so next() can still return results
  // after a cancel.
  void cancel() override { end(); }

  void push(TranscriptionResult result) {
    std::lock_guard lock(mutex_);
    // Text that arrives after the end is dropped, so a recognition still running when the stream
    // is cancelled can go on calling this harmlessly.
    if (ended_) return;
    items_.push_back(std::move(result));
    ready_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    ready_.notify_all();
  }

 private:
  // Guards the pending results and the end flag.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TranscriptionResult> items_;
  bool ended_ = false;
};

class WhisperTranscriber : public Transcriber {
 public:
  WhisperTranscriber(std::string tag, std::optional<LocaleModel> locale) : tag(std::move(tag)), locale(locale) {}
  ResultStream& results() override { return stream; }

  const std::string tag;                    // as asked for; empty when it could not be parsed
  const std::optional<LocaleModel> locale;  // the supported locale that transcribes it
  QueueResultStream stream;
};

// A file's results are Whisper's finished segments, all final; a stream's
// are volatile words as they are heard and final ones as they settle.
class WhisperAnalyzer : public Analyzer {
 public:
  // Keeps references only: the transcriber and the framework's store must both outlive the
  // analyzer.
  WhisperAnalyzer(WhisperTranscriber& module, const AssetStore& store) : module_(module), store_(store) {}

  Expected<std::optional<double>> analyzeSequence(AudioFile& file) override {
    const auto recognition = installed();
    if (auto* error = std::get_if<FrameworkError>(&recognition)) return *error;
    const auto samples = whisper_backend::recognise(static_cast<whisper_backend::DecodedAudioFile&>(file),
                                                    std::get<whisper_backend::Recognition>(recognition), [&](std::string_view text) {
      module_.stream.push({true, whisper_backend::spokenText(text), std::nullopt});
    });
    return lastSample(samples);
  }

  Expected<std::optional<double>> analyzeStream(AudioStream& stream) override {
    const auto recognition = installed();
    if (auto* error = std::get_if<FrameworkError>(&recognition)) return *error;
    const auto seconds = [](std::size_t sample) { return static_cast<double>(sample) / whisper_backend::kRecogniserRate; };
    const whisper_backend::LiveResults results{
        [&](std::string_view text) { module_.stream.push({false, std::string(text), std::nullopt}); },
        [&](std::string_view text, whisper_backend::Span where) {
          module_.stream.push({true, std::string(text), AudioTimeRange{seconds(where.begin), seconds(where.end)}});
        }};
    return lastSample(whisper_backend::recogniseLive(static_cast<whisper_backend::DecodedAudioStream&>(stream),
                                                     std::get<whisper_backend::Recognition>(recognition), results));
  }

  // Recognition has finished by the time analyzeSequence returns, so nothing is left to flush and
  // the time passed in is not needed.
  std::optional<FrameworkError> finalizeAndFinish(double) override {
    module_.stream.end();
    return std::nullopt;
  }

  // Ends the results, not the work: a recognise() under way runs to its end while push() discards
  // its text.
  void cancelAndFinishNow() override { module_.stream.end(); }

 private:
  // What recognition needs, once the locale's models are installed.
  Expected<whisper_backend::Recognition> installed() const {
    const auto& locale = module_.locale;
    if (!locale || !store_.installed(*locale->model) || !store_.installed(kVoiceActivityModel)) {
      return FrameworkError{"The speech assets for " + (module_.tag.empty() ? std::string("this locale") : module_.tag) +
                            " are not installed."};
    }
    return whisper_backend::Recognition{store_.path(*locale->model), store_.path(kVoiceActivityModel),
                                        std::string(locale->language), store_.folder()};
  }

  static Expected<std::optional<double>> lastSample(const Expected<std::size_t>& samples) {
    if (auto* error = std::get_if<FrameworkError>(&samples)) return *error;
    const std::size_t count = std::get<std::size_t>(samples);
    if (count == 0) return std::optional<double>();
    return std::optional<double>(static_cast<double>(count) / whisper_backend::kRecogniserRate);
  }

  WhisperTranscriber& module_;
  const AssetStore& store_;
};

class InstallRequest : public InstallationRequest {
 public:
  InstallRequest(const AssetStore& store, std::vector<const ModelFile*> models) : store_(store), models_(std::move(models)) {}
  std::optional<FrameworkError> downloadAndInstall() override {
    for (const ModelFile* model : models_) {
      // The first failure stops the loop. A later request is built from missing() again and so
      // asks only for what the store still lacks.
      if (auto error = store_.install(*model)) return FrameworkError{*error};
    }
    return std::nullopt;
  }

 private:
  const AssetStore& store_;
  std::vector<const ModelFile*> models_;
};

class WhisperSpeechFramework : public SpeechFramework {
 public:
  WhisperSpeechFramework() : store_(AssetStore::fromEnvironment()) {}

  // Transcription can run when the voice activity model and some language
  // model are installed or can be installed.
  bool transcriberIsAvailable() override {
    // Every language needs this model to find the speech, so without it no language model is worth
    // a look.
    if (!store_.usable(kVoiceActivityModel)) return false;
    for (const ModelFile* model : {&whisper_backend::kEnglishModel, &whisper_backend::kMultilingualModel}) {
      if (store_.usable(*model)) return true;
    }
    return false;
  }

  std::string unavailableReason() override {
    const char* named = std::getenv("VELLANE_SPEECH_MODEL_SOURCE");
    return "No usable speech models were found in " + store_.folder().string() + " or in " +
           (store_.sources().empty() ? std::string("the program's share/vellane-speech/models folder") : store_.sources().string()) +
           (named != nullptr && *named != '\0' ? " (named by VELLANE_SPEECH_MODEL_SOURCE)."
                                                : " (VELLANE_SPEECH_MODEL_SOURCE can name another folder of the models).");
  }

  // A language a model serves whose model is neither installed nor in the
  // source folder: the models archive that has it was left out.
  std::string unsupportedReason(const Locale& locale) override {
    const auto tag = canonicalTag(locale.identifier);
    const auto entry = tag ? whisper_backend::supportedLocaleModel(*tag) : std::nullopt;
    if (!entry || store_.usable(*entry->model)) return {};
    return "its speech model " + std::string(entry->model->name) + " is in the release's vellane-speech-models-" +
           std::string(entry->model->archive) + "-" VELLANE_VERSION ".tar, not among the models in " +
           (store_.sources().empty() ? std::string("the program's share/vellane-speech/models folder")
                                     : store_.sources().string());
  }

  std::vector<Locale> supportedLocales() override {
    // Each model is looked at once, not once per locale.
    const bool vad = store_.usable(kVoiceActivityModel);
    std::map<const ModelFile*, bool> usableModels;
    std::vector<Locale> out;
    for (const auto& entry : whisper_backend::supportedLocaleModels()) {
      auto known = usableModels.find(entry.model);
      // The answer is kept per model, by address, so locales that share a model share one look at
      // the store. Without the voice activity model each answer is false and the language models
      // are not looked at.
      if (known == usableModels.end()) known = usableModels.emplace(entry.model, vad && store_.usable(*entry.model)).first;
      if (known->second) out.push_back({std::string(entry.tag)});
    }
    return out;
  }

  std::optional<Locale> supportedLocale(const Locale& equivalentTo) override {
    const auto wanted = canonicalTag(equivalentTo.identifier);
    if (!wanted) return std::nullopt;
    const auto entry = whisper_backend::supportedLocaleModel(*wanted);
    if (!entry || !usable(*entry->model)) return std::nullopt;
    // The tag returned is the table's own, which may differ from the one asked for.
    return Locale{entry->tag};
  }

  std::unique_ptr<Transcriber> makeTranscriber(const Locale& locale, const TranscriberSettings&) override {
    // Whisper gives plain segments, with no alternatives, so the settings
    // change nothing here.
    const auto tag = canonicalTag(locale.identifier);
    // An unknown locale still gives a transcriber, one without a model; it shows up later as
    // Unsupported in assetStatus and as an error in analyzeSequence.
    return std::make_unique<WhisperTranscriber>(tag.value_or(""),
                                                tag ? whisper_backend::supportedLocaleModel(*tag) : std::nullopt);
  }

  Expected<AssetStatus> assetStatus(const Transcriber& module) override {
    const auto& locale = static_cast<const WhisperTranscriber&>(module).locale;
    if (!locale) return AssetStatus::Unsupported;
    const auto lacking = missing(*locale);
    if (lacking.empty()) return AssetStatus::Installed;
    // One missing model that cannot be installed rules the locale out. With the voice activity
    // model installed and the language model missing but installable, the answer is Supported.
    for (const ModelFile* model : lacking) {
      if (!store_.installable(*model)) return AssetStatus::Unsupported;
    }
    return AssetStatus::Supported;
  }

  Expected<std::unique_ptr<InstallationRequest>> assetInstallationRequest(const Transcriber& module) override {
    const auto& locale = static_cast<const WhisperTranscriber&>(module).locale;
    // A null request is not an error: it means either an unsupported locale or nothing left to
    // install, and assetStatus tells the two apart.
    if (!locale) return std::unique_ptr<InstallationRequest>();
    auto models = missing(*locale);
    if (models.empty()) return std::unique_ptr<InstallationRequest>();
    return std::unique_ptr<InstallationRequest>(std::make_unique<InstallRequest>(store_, std::move(models)));
  }

  Expected<std::unique_ptr<AudioFile>> openAudioFile(const std::string& path) override {
    return whisper_backend::openAudioFile(path);
  }

  Expected<std::unique_ptr<AudioStream>> openAudioStream(int fd, const PcmFormat& format) override {
    auto opened = whisper_backend::PcmStream::open(fd, format);
    if (auto* error = std::get_if<FrameworkError>(&opened)) return *error;
    return std::unique_ptr<AudioStream>(std::move(std::get<std::unique_ptr<whisper_backend::PcmStream>>(opened)));
  }

  std::unique_ptr<Analyzer> makeAnalyzer(Transcriber& module) override {
    return std::make_unique<WhisperAnalyzer>(static_cast<WhisperTranscriber&>(module), store_);
  }

  Locale makeLocale(const std::string& identifier) override { return {identifier}; }

  std::string bcp47Identifier(const Locale& locale) override {
    // An identifier that cannot be parsed comes back unchanged.
    return canonicalTag(locale.identifier).value_or(locale.identifier);
  }

 private:
  bool usable(const ModelFile& model) { return store_.usable(model) && store_.usable(kVoiceActivityModel); }

  // The model files a locale needs that the store lacks.
  std::vector<const ModelFile*> missing(const LocaleModel& locale) const {
    std::vector<const ModelFile*> out;
    for (const ModelFile* model : {&kVoiceActivityModel, locale.model}) {
      if (!store_.installed(*model)) out.push_back(model);
    }
    return out;
  }

  // Analyzers and install requests hold references to this store, so the framework must outlive
  // them.
  AssetStore store_;
};

}  // namespace

std::unique_ptr<SpeechFramework> makePlatformSpeechFramework() { return std::make_unique<WhisperSpeechFramework>(); }

}  // namespace speech
