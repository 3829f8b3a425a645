// The speech framework on Linux: pocketsphinx recognising on the device,
// libsndfile and libsamplerate reading audio, ICU naming locales, and a
// per-user store of installed models.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "asset_store.hpp"
#include "audio_file.hpp"
#include "speech_framework.hpp"

namespace speech {

namespace {

using linux_backend::AssetStore;
using linux_backend::canonicalTag;
using linux_backend::ModelFiles;
using linux_backend::SndAudioFile;

// Results handed from the analyzer (the feeding thread) to the reader of the
// stream (the engine's collector).
class QueueResultStream : public ResultStream {
 public:
  // Blocks until a result is queued or the stream has ended. Queued results go first: after two
  // pushes and an end, the reader gets both results and then an empty value, which marks the end.
  Expected<std::optional<TranscriptionResult>> next() override {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || ended_; });
    if (items_.empty()) return std::optional<TranscriptionResult>();
    TranscriptionResult item = std::move(items_.front());
    items_.pop_front();
    return std::optional<TranscriptionResult>(std::move(item));
  }
  // Wakes a reader that is waiting in next. Results already queued can still be read.
  void cancel() override { end(); }

  void push(TranscriptionResult result) {
    std::lock_guard lock(mutex_);
    // A result that arrives after the end is dropped, so nothing can follow the empty value a
    // reader has seen.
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
  // Goes from false to true and is never reset, so a stream serves one analysis.
  bool ended_ = false;
};

// Carries the locale tag and owns the stream that the analyzer fills, so it must outlive both the
// analyzer and any reader of results.
class PocketsphinxTranscriber : public Transcriber {
 public:
  explicit PocketsphinxTranscriber(std::string tag) : tag(std::move(tag)) {}
  ResultStream& results() override { return stream; }

  const std::string tag;  // empty when the locale could not be parsed
  QueueResultStream stream;
};

// Owns one decoder and its configuration.
class Decoder {
 public:
  // Builds the configuration, then the decoder from it. The configuration is reference counted,
  // and the reference held here is given back by hand if the decoder fails, otherwise by the
  // destructor.
  static Expected<std::unique_ptr<Decoder>> load(const ModelFiles& model) {
    err_set_logfp(nullptr);  // the recogniser's log would land on standard error
    // The names and values form a variable argument list that the closing nullptr ends, so the
    // paths have to be passed as C strings.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-lm",
                                   model.languageModel.c_str(), "-dict", model.dictionary.c_str(), "-logfn",
                                   "/dev/null", nullptr);
    if (config == nullptr) return FrameworkError{"The speech recogniser could not be configured."};
    ps_decoder_t* ps = ps_init(config);
    if (ps == nullptr) {
      cmd_ln_free_r(config);
      return FrameworkError{"The speech model could not be loaded."};
    }
    return std::unique_ptr<Decoder>(new Decoder(config, ps));
  }
  ~Decoder() {
    ps_free(ps_);
    cmd_ln_free_r(config_);
  }
  ps_decoder_t* get() const { return ps_; }

 private:
  Decoder(cmd_ln_t* config, ps_decoder_t* ps) : config_(config), ps_(ps) {}
  cmd_ln_t* config_;
  ps_decoder_t* ps_;
};

// Cuts the audio into utterances by the recogniser's voice detection, as
// pocketsphinx's own continuous tool does: each finished utterance is a
// final result, hypotheses along the way are volatile ones.
class PocketsphinxAnalyzer : public Analyzer {
 public:
  PocketsphinxAnalyzer(PocketsphinxTranscriber& module, const AssetStore& store) : module_(module), store_(store) {}

  // Decodes the file, loads the installed model and feeds the audio through it block by block,
  // pushing results as it goes. Neither success nor an error ends the stream here:
  // finalizeAndFinish or cancelAndFinishNow must follow, or the reader keeps waiting.
  Expected<std::optional<double>> analyzeSequence(AudioFile& file) override {
    auto samples = static_cast<SndAudioFile&>(file).recogniserSamples();
    if (auto* error = std::get_if<FrameworkError>(&samples)) return *error;
    const auto& audio = std::get<std::vector<std::int16_t>>(samples);
    // Comes before the model lookup, so a file without samples gives no value rather than an error
    // about missing assets.
    if (audio.empty()) return std::optional<double>();

    const auto model = module_.tag.empty() ? std::nullopt : store_.installed(module_.tag);
    if (!model) {
      return FrameworkError{"The speech assets for " + (module_.tag.empty() ? std::string("this locale") : module_.tag) +
                            " are not installed."};
    }
    auto loaded = Decoder::load(*model);
    if (auto* error = std::get_if<FrameworkError>(&loaded)) return *error;
    // Kept in a member because the last utterance is still open on return and finalizeAndFinish
    // has to close it.
    decoder_ = std::move(std::get<std::unique_ptr<Decoder>>(loaded));
    ps_decoder_t* ps = decoder_->get();

    if (ps_start_utt(ps) < 0) return FrameworkError{"The speech recogniser could not start."};
    constexpr std::size_t kBlock = 2048;
    std::string partial;
    for (std::size_t at = 0; at < audio.size(); at += kBlock) {
      // The last block may be short: 5000 samples are fed as 2048, 2048 and 904.
      const std::size_t count = std::min(kBlock, audio.size() - at);
      // The two FALSE arguments ask for the search to run now and say that the block is not the
      // whole utterance.
      if (ps_process_raw(ps, audio.data() + at, count, FALSE, FALSE) < 0) {
        return FrameworkError{"The speech recogniser failed on the audio."};
      }
      const bool inSpeech = ps_get_in_speech(ps) != 0;
      if (inSpeech) {
        // Remembers that speech was heard, so silence before the first word produces no result.
        inUtterance_ = true;
        // A partial hypothesis costs a search of its own; one about every
        // second of audio is enough for volatile results.
        if (++blocksSincePartial_ < kBlocksPerPartial) continue;
        blocksSincePartial_ = 0;
        const char* hyp = ps_get_hyp(ps, nullptr);
        // A hypothesis that has not changed since the last one is not sent again.
        if (hyp != nullptr && partial != hyp) {
          partial = hyp;
          module_.stream.push({false, partial});
        }
      } else if (inUtterance_) {
        // The first silent block after speech closes the utterance. The decoder takes no more
        // audio until a new one is started, hence the restart below.
        finishUtterance();
        partial.clear();
        if (ps_start_utt(ps) < 0) return FrameworkError{"The speech recogniser could not start."};
      }
    }
    // The length analysed in seconds: 40000 samples give 2.5.
    return std::optional<double>(static_cast<double>(audio.size()) / linux_backend::kRecogniserRate);
  }

  std::optional<FrameworkError> finalizeAndFinish(double) override {
    // There is no decoder when the audio was empty or the model did not load; then only the stream
    // has to be ended.
    if (decoder_) finishUtterance();
    module_.stream.end();
    return std::nullopt;
  }

  // Clearing the flag keeps a later finishUtterance from pushing a final result. No final result
  // is made for speech still in progress.
  void cancelAndFinishNow() override {
    inUtterance_ = false;
    module_.stream.end();
  }

 private:
  void finishUtterance() {
    ps_decoder_t* ps = decoder_->get();
    // The utterance is ended before the hypothesis is read, so that the final text covers all the
    // audio fed to it.
    ps_end_utt(ps);
    if (inUtterance_) {
      const char* hyp = ps_get_hyp(ps, nullptr);
      // Speech without a recognised word still gives a final result, with empty text.
      module_.stream.push({true, hyp != nullptr ? hyp : ""});
    }
    inUtterance_ = false;
  }

  // Both are references, so the transcriber and the store must outlive the analyzer.
  PocketsphinxTranscriber& module_;
  const AssetStore& store_;
  static constexpr int kBlocksPerPartial = 8;

  std::unique_ptr<Decoder> decoder_;
  bool inUtterance_ = false;
  int blocksSincePartial_ = 0;
};

// Runs the installation inside the call to downloadAndInstall and turns the store's error text
// into a FrameworkError. It refers to the framework's store, so the framework must outlive it.
class InstallRequest : public InstallationRequest {
 public:
  InstallRequest(const AssetStore& store, std::string tag) : store_(store), tag_(std::move(tag)) {}
  std::optional<FrameworkError> downloadAndInstall() override {
    if (auto error = store_.install(tag_)) return FrameworkError{*error};
    return std::nullopt;
  }

 private:
  const AssetStore& store_;
  std::string tag_;
};

class LinuxSpeechFramework : public SpeechFramework {
 public:
  // The environment is read once, here; later changes to the variables have no effect on this
  // object.
  LinuxSpeechFramework() : store_(AssetStore::fromEnvironment()) {}

  // The recogniser can run when some model is installed or installable.
  bool transcriberIsAvailable() override { return !store_.locales().empty(); }

  std::vector<Locale> supportedLocales() override {
    std::vector<Locale> out;
    for (auto& tag : store_.locales()) out.push_back({tag});
    return out;
  }

  // Looks for the exact tag first, so "en-us" finds "en-US". With only "fr-FR" present, "fr-CA"
  // finds nothing, because a request that names a region is not widened.
  std::optional<Locale> supportedLocale(const Locale& equivalentTo) override {
    const auto wanted = canonicalTag(equivalentTo.identifier);
    if (!wanted) return std::nullopt;
    const auto tags = store_.locales();
    for (const auto& tag : tags) {
      if (tag == *wanted) return Locale{tag};
    }
    // A bare language ("en") stands for the first supported region of it.
    if (wanted->find('-') == std::string::npos) {
      for (const auto& tag : tags) {
        // The tags are sorted, so with "en-GB" and "en-US" present "en" gives "en-GB". The added
        // hyphen keeps a short code from matching a longer language code that begins with it.
        if (tag.starts_with(*wanted + "-")) return Locale{tag};
      }
    }
    return std::nullopt;
  }

  // An identifier that cannot be parsed still gives a transcriber, with an empty tag that
  // assetStatus reports as unsupported. A bare "en" is not widened here; supportedLocale does
  // that.
  std::unique_ptr<Transcriber> makeTranscriber(const Locale& locale, const TranscriberSettings&) override {
    // pocketsphinx reports plain text with no alternatives or time ranges,
    // so the settings change nothing here.
    return std::make_unique<PocketsphinxTranscriber>(canonicalTag(locale.identifier).value_or(""));
  }

  Expected<AssetStatus> assetStatus(const Transcriber& module) override {
    // The cast relies on the module having come from makeTranscriber, which creates no other type.
    const std::string& tag = static_cast<const PocketsphinxTranscriber&>(module).tag;
    if (tag.empty()) return AssetStatus::Unsupported;
    // The store is asked before the sources, so an installed model counts even when its source is
    // gone.
    if (store_.installed(tag)) return AssetStatus::Installed;
    if (store_.source(tag)) return AssetStatus::Supported;
    return AssetStatus::Unsupported;
  }

  Expected<std::unique_ptr<InstallationRequest>> assetInstallationRequest(const Transcriber& module) override {
    const std::string& tag = static_cast<const PocketsphinxTranscriber&>(module).tag;
    // A null pointer is a normal answer: there is nothing to request. A missing source is not
    // noticed here but reported by downloadAndInstall.
    if (tag.empty() || store_.installed(tag)) return std::unique_ptr<InstallationRequest>();
    return std::unique_ptr<InstallationRequest>(std::make_unique<InstallRequest>(store_, tag));
  }

  Expected<std::unique_ptr<AudioFile>> openAudioFile(const std::string& path) override { return SndAudioFile::open(path); }

  std::unique_ptr<Analyzer> makeAnalyzer(Transcriber& module) override {
    return std::make_unique<PocketsphinxAnalyzer>(static_cast<PocketsphinxTranscriber&>(module), store_);
  }

  Locale makeLocale(const std::string& identifier) override { return {identifier}; }

  std::string bcp47Identifier(const Locale& locale) override {
    // An identifier that cannot be parsed is returned unchanged.
    return canonicalTag(locale.identifier).value_or(locale.identifier);
  }

 private:
  AssetStore store_;
};

}  // namespace

std::unique_ptr<SpeechFramework> makePlatformSpeechFramework() { return std::make_unique<LinuxSpeechFramework>(); }

}  // namespace speech
