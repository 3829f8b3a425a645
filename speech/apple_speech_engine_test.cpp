// The engine's logic through a scripted speech framework.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "apple_speech_engine.hpp"

namespace speech {
namespace {

// A results stream fed by the fake analyzer; next() waits for a result or
// the end, as the real stream does.
class FakeStream : public ResultStream {
 public:
  // Takes queued results before it looks at the end, so results pushed ahead of a scripted error
  // are still delivered and the error comes last. An empty optional is the normal end. The
  // predicate makes the wait return at once when a push or the end came before the call.
  Expected<std::optional<TranscriptionResult>> next() override {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || ended_; });
    if (items_.empty()) {
      if (error_) return *error_;
      return std::optional<TranscriptionResult>();
    }
    auto item = items_.front();
    items_.pop_front();
    return std::optional<TranscriptionResult>(item);
  }
  // Wakes a collector blocked in next() by ending the stream. It must not hold the mutex here,
  // because end() takes it and std::mutex cannot be locked twice by one thread. Results already
  // queued stay and are still handed out.
  void cancel() override {
    if (cancelled != nullptr) *cancelled = true;
    end(std::nullopt);
  }
  void push(TranscriptionResult r) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(r));
    ready_.notify_all();
  }
  // The first end decides the error. A stream ended with a scripted error keeps it when
  // finalizeAndFinish or a cancel later ends it again with none.
  void end(std::optional<FrameworkError> error) {
    std::lock_guard lock(mutex_);
    if (!ended_) error_ = std::move(error);
    ended_ = true;
    ready_.notify_all();
  }
  bool* cancelled = nullptr;  // set by the engine's thread only

 private:
  // Guards the scripted items and the end; shared by the analyzer (the test
  // thread) and the engine's collector thread.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TranscriptionResult> items_;
  // Goes from false to true once; next() reports the end only when this is set and the queue is
  // empty.
  bool ended_ = false;
  std::optional<FrameworkError> error_;
};

// What the fake framework answers. The defaults describe a run in which everything succeeds, so a
// test sets just the fields it is about, before it calls the engine.
struct Script {
  bool available = true;
  std::vector<std::string> locales = {"en-US", "fr-FR", "de-DE"};
  Expected<AssetStatus> status = AssetStatus::Installed;
  bool offersInstallation = true;
  std::optional<FrameworkError> installError;
  std::optional<FrameworkError> openError;
  std::optional<FrameworkError> streamOpenError;
  std::vector<TranscriptionResult> results;
  std::optional<FrameworkError> streamError;  // ends the stream after the results
  // Three outcomes are possible: a time, which the tests expect to see passed on to
  // finalizeAndFinish; an empty optional, when there was no sample; or an error.
  Expected<std::optional<double>> analysis = std::optional<double>(2.5);
  std::optional<FrameworkError> finalizeError;
};

// What the engine asked of the framework. Counters that stay at 0 prove that a refused request
// stopped before that step.
struct Record {
  int installs = 0;
  int filesOpened = 0;
  int streamsOpened = 0;
  PcmFormat streamFormat;
  int localesMade = 0;
  int statusQueries = 0;
  std::string transcriberLocale;
  TranscriberSettings settings;
  // Empty until finalizeAndFinish is called, so an empty value shows that the analysis was not
  // finalised.
  std::optional<double> finalizedThrough;
  bool analysisCancelled = false;
  bool streamCancelled = false;
};

class FakeTranscriber : public Transcriber {
 public:
  ResultStream& results() override { return stream; }
  FakeStream stream;
};

class FakeFramework : public SpeechFramework {
 public:
  Script script;
  Record record;

  bool transcriberIsAvailable() override { return script.available; }
  std::vector<Locale> supportedLocales() override {
    std::vector<Locale> out;
    for (const auto& l : script.locales) out.push_back({l});
    return out;
  }
  // Compares in lower case with underscores read as hyphens, and returns the list's own spelling:
  // "en_us" becomes "en-us", matches "en-US" and gives "en-US". Scripted locales must be written
  // with hyphens, since only the wanted identifier has its underscores replaced. The cast to
  // unsigned char is needed because std::tolower is undefined for negative values.
  std::optional<Locale> supportedLocale(const Locale& equivalentTo) override {
    std::string wanted = equivalentTo.identifier;
    for (char& c : wanted) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& l : script.locales) {
      std::string lower = l;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == wanted) return Locale{l};
    }
    return std::nullopt;
  }
  std::unique_ptr<Transcriber> makeTranscriber(const Locale& locale, const TranscriberSettings& settings) override {
    record.transcriberLocale = locale.identifier;
    record.settings = settings;
    auto t = std::make_unique<FakeTranscriber>();
    // Points into the record, which belongs to the framework, so the flag can still be read after
    // the transcriber is destroyed.
    t->stream.cancelled = &record.streamCancelled;
    transcriber = t.get();
    return t;
  }
  Expected<AssetStatus> assetStatus(const Transcriber&) override {
    ++record.statusQueries;
    return script.status;
  }
  Expected<std::unique_ptr<InstallationRequest>> assetInstallationRequest(const Transcriber&) override {
    // A null request inside a successful result means that there is nothing to install; it is not
    // an error.
    if (!script.offersInstallation) return std::unique_ptr<InstallationRequest>();
    struct Request : InstallationRequest {
      FakeFramework& fw;
      explicit Request(FakeFramework& f) : fw(f) {}
      std::optional<FrameworkError> downloadAndInstall() override {
        // Counted when the download is run, not when the request is made, so a request that is
        // dropped leaves the count at 0. A failing install counts too.
        ++fw.record.installs;
        return fw.script.installError;
      }
    };
    return std::unique_ptr<InstallationRequest>(std::make_unique<Request>(*this));
  }
  Expected<std::unique_ptr<AudioFile>> openAudioFile(const std::string&) override {
    // Counted before the scripted error is returned, so a failed open counts as an attempt.
    ++record.filesOpened;
    if (script.openError) return *script.openError;
    return std::make_unique<AudioFile>();
  }
  Expected<std::unique_ptr<AudioStream>> openAudioStream(int, const PcmFormat& format) override {
    ++record.streamsOpened;
    record.streamFormat = format;
    if (script.streamOpenError) return *script.streamOpenError;
    return std::make_unique<AudioStream>();
  }
  std::unique_ptr<Analyzer> makeAnalyzer(Transcriber&) override {
    struct FakeAnalyzer : Analyzer {
      FakeFramework& fw;
      explicit FakeAnalyzer(FakeFramework& f) : fw(f) {}
      Expected<std::optional<double>> analyzeSequence(AudioFile&) override { return analyse(); }
      Expected<std::optional<double>> analyzeStream(AudioStream&) override { return analyse(); }
      // Pushes every scripted result before it returns, while the collector may already be reading
      // them on its own thread. With a stream error the analysis itself can still report success,
      // so the error reaches the engine through next() alone. Without one the stream stays open,
      // and a collector waits until the analysis is finalised or cancelled.
      Expected<std::optional<double>> analyse() {
        for (const auto& r : fw.script.results) fw.transcriber->stream.push(r);
        if (fw.script.streamError) fw.transcriber->stream.end(fw.script.streamError);
        return fw.script.analysis;
      }
      std::optional<FrameworkError> finalizeAndFinish(double through) override {
        fw.record.finalizedThrough = through;
        // Leaves the stream open on failure, as a failed analysis does. A collector still waiting
        // in next() is then released only by a cancel, so an engine that forgot to cancel would
        // hang the test.
        if (fw.script.finalizeError) return fw.script.finalizeError;
        fw.transcriber->stream.end(std::nullopt);
        return std::nullopt;
      }
      void cancelAndFinishNow() override {
        fw.record.analysisCancelled = true;
        fw.transcriber->stream.end(std::nullopt);
      }
    };
    return std::make_unique<FakeAnalyzer>(*this);
  }
  Locale makeLocale(const std::string& identifier) override {
    ++record.localesMade;
    return {identifier};
  }
  std::string bcp47Identifier(const Locale& locale) override { return locale.identifier; }

  // Not owned: makeTranscriber hands the object to its caller. The analyzer uses the pointer while
  // the caller still holds the transcriber; after a call the tests merely compare it with null,
  // which shows that no transcriber was made.
  FakeTranscriber* transcriber = nullptr;
};

// The prefix tells the engine's own failures from errors passed on from the framework, so an
// expected string checks the kind as well as the wording.
std::string failureText(const EngineError& error) {
  if (auto* f = std::get_if<Failure>(&error)) return "failure: " + f->description();
  return "error: " + std::get<FrameworkError>(error).description;
}

// Turns an outcome into one comparable string. A list is joined with commas, and an empty list and
// an empty string both give "value: ". The if constexpr is needed because the string branch would
// not compile for a vector.
template <class T>
std::string outcomeText(const Outcome<T>& outcome) {
  if (auto* error = std::get_if<EngineError>(&outcome)) return failureText(*error);
  if constexpr (std::is_same_v<T, std::string>) {
    return "value: " + std::get<T>(outcome);
  } else {
    std::string joined;
    for (const auto& s : std::get<T>(outcome)) joined += (joined.empty() ? "" : ",") + s;
    return "value: " + joined;
  }
}

// The empty format and callback passed to listen do not matter here, as the request is refused
// before either is used. The zero counters check that availability is tested ahead of any other
// work.
TEST(AppleSpeechEngine, UnavailableBeforeTouchingFilesOrLocales) {
  FakeFramework fw;
  fw.script.available = false;
  AppleSpeechEngine engine(fw);
  EXPECT_FALSE(engine.isAvailable());
  const std::string unavailable = "failure: Speech transcription is not available.";
  EXPECT_EQ(outcomeText(engine.supportedLocales()), unavailable);
  EXPECT_EQ(outcomeText(engine.prepare("en-US")), unavailable);
  EXPECT_EQ(outcomeText(engine.transcribe("en-US", "/a.wav")), unavailable);
  EXPECT_EQ(outcomeText(engine.listen("en-US", 0, {}, {})), unavailable);
  EXPECT_EQ(fw.record.filesOpened, 0);
  EXPECT_EQ(fw.record.streamsOpened, 0);
  EXPECT_EQ(fw.record.localesMade, 0);
}

TEST(AppleSpeechEngine, SupportedLocalesInTheFrameworksOrder) {
  FakeFramework fw;
  AppleSpeechEngine engine(fw);
  EXPECT_EQ(outcomeText(engine.supportedLocales()), "value: en-US,fr-FR,de-DE");
  // An empty list is a success with no entries, not a failure.
  fw.script.locales.clear();
  EXPECT_EQ(outcomeText(engine.supportedLocales()), "value: ");
}

TEST(AppleSpeechEngine, PrepareByAssetStatus) {
  struct Case {
    Expected<AssetStatus> status;
    bool offersInstallation;
    std::optional<FrameworkError> installError;
    std::string expected;
    int installs;
  };
  // A locale that is supported or downloading leads to one install, and an installed one to none.
  // When no installation is offered, prepare still succeeds with 0 installs. The unsupported row
  // expects "en_us", the caller's spelling, although the transcriber was made for "en-US".
  const std::vector<Case> cases = {
      {AssetStatus::Installed, true, std::nullopt, "value: en-US", 0},
      {AssetStatus::Supported, true, std::nullopt, "value: en-US", 1},
      {AssetStatus::Downloading, true, std::nullopt, "value: en-US", 1},
      {AssetStatus::Supported, false, std::nullopt, "value: en-US", 0},
      {AssetStatus::Supported, true, FrameworkError{"The download failed."}, "error: The download failed.", 1},
      {AssetStatus::Unsupported, true, std::nullopt, "failure: Locale not supported: en_us", 0},
      {static_cast<AssetStatus>(17), true, std::nullopt, "failure: Unknown asset inventory status.", 0},
      {FrameworkError{"Inventory unreachable."}, true, std::nullopt, "error: Inventory unreachable.", 0},
  };
  for (const auto& c : cases) {
    // A fresh framework for each case, so that the install count starts at 0.
    FakeFramework fw;
    fw.script.status = c.status;
    fw.script.offersInstallation = c.offersInstallation;
    fw.script.installError = c.installError;
    AppleSpeechEngine engine(fw);
    EXPECT_EQ(outcomeText(engine.prepare("en_us")), c.expected);
    EXPECT_EQ(fw.record.installs, c.installs) << c.expected;
    EXPECT_EQ(fw.record.transcriberLocale, "en-US");
    // Checks one bit and leaves the other reporting options free, whereas the attribute options
    // must match exactly.
    EXPECT_EQ(fw.record.settings.reportingOptions & TranscriberSettings::kAlternativeTranscriptions, 0u);
    EXPECT_EQ(fw.record.settings.attributeOptions, unsigned{TranscriberSettings::kAudioTimeRange});
  }
}

TEST(AppleSpeechEngine, PrepareWithoutAnEquivalentLocale) {
  FakeFramework fw;
  AppleSpeechEngine engine(fw);
  EXPECT_EQ(outcomeText(engine.prepare("xx-Nope")), "failure: Locale not supported: xx-Nope");
  // The missing equivalent must be noticed before the asset status is asked for.
  EXPECT_EQ(fw.record.statusQueries, 0);
}

TEST(AppleSpeechEngine, TranscriptKeepsFinalNonBlankResults) {
  FakeFramework fw;
  // Of the seven results, two are volatile and two are blank once trimmed, which leaves three
  // texts to join with single spaces. The spaces around "second" are multi-byte UTF-8, so trimming
  // ASCII alone would fail. A hex escape runs on through any following hex digits; "\x80second"
  // works because "s" is not one.
  fw.script.results = {{false, "hel"},          {true, "  hello world \n"}, {true, " \t\n"},
                       {false, "ignored"},      {true, "\xe3\x80\x80second\xc2\xa0"}, {true, ""},
                       {true, "third part"}};
  AppleSpeechEngine engine(fw);
  EXPECT_EQ(outcomeText(engine.transcribe("en_US", "/a.wav")), "value: hello world second third part");
  EXPECT_EQ(fw.record.transcriberLocale, "en_US");  // made unchanged, no equivalent searched
  EXPECT_EQ(fw.record.finalizedThrough, 2.5);
  EXPECT_FALSE(fw.record.analysisCancelled);
}

TEST(AppleSpeechEngine, NothingRecognisedGivesAnEmptyTranscript) {
  FakeFramework fw;
  // Without a time there is nothing to finalise through, so the engine is expected to cancel the
  // analysis and still succeed with an empty text.
  fw.script.analysis = std::optional<double>();  // no sample at all
  AppleSpeechEngine engine(fw);
  EXPECT_EQ(outcomeText(engine.transcribe("en-US", "/silence.wav")), "value: ");
  EXPECT_TRUE(fw.record.analysisCancelled);
  EXPECT_FALSE(fw.record.finalizedThrough);
}

// Takes the places where a run can fail in turn: opening the file, analysing, finalising, and
// reading the results. Each block has its own framework, so flags set by one failure cannot
// satisfy the checks of the next.
TEST(AppleSpeechEngine, FailuresCancelTheCollectorAndTheAnalysis) {
  {
    FakeFramework fw;
    fw.script.openError = FrameworkError{"The file doesn't exist."};
    AppleSpeechEngine engine(fw);
    EXPECT_EQ(outcomeText(engine.transcribe("en-US", "/missing.wav")), "error: The file doesn't exist.");
    EXPECT_EQ(fw.transcriber, nullptr);  // no transcriber made, no analysis started
  }
  {
    FakeFramework fw;
    // A final result that arrived before the failure is dropped: the outcome is the error, not a
    // part of the transcript.
    fw.script.results = {{true, "partial"}};
    fw.script.analysis = FrameworkError{"Analysis failed."};
    AppleSpeechEngine engine(fw);
    EXPECT_EQ(outcomeText(engine.transcribe("en-US", "/a.wav")), "error: Analysis failed.");
    EXPECT_TRUE(fw.record.analysisCancelled);
    EXPECT_TRUE(fw.record.streamCancelled);
  }
  {
    FakeFramework fw;
    fw.script.finalizeError = FrameworkError{"Finishing failed."};
    AppleSpeechEngine engine(fw);
    EXPECT_EQ(outcomeText(engine.transcribe("en-US", "/a.wav")), "error: Finishing failed.");
    EXPECT_TRUE(fw.record.analysisCancelled);
  }
  {
    FakeFramework fw;
    fw.script.results = {{true, "before the fault"}};
    // The analysis reports 2.5 and no error here, so the failure can be learnt only from the
    // collector's side.
    fw.script.streamError = FrameworkError{"The recogniser stopped."};
    AppleSpeechEngine engine(fw);
    EXPECT_EQ(outcomeText(engine.transcribe("en-US", "/a.wav")), "error: The recogniser stopped.");
    EXPECT_TRUE(fw.record.analysisCancelled);
  }
}

// Writes one line for each result, with the range only where there is one. std::to_string prints
// six decimals, so 2.25 appears as 2.250000.
std::string resultsText(const std::vector<LiveResult>& results) {
  std::string out;
  for (const auto& r : results) {
    out += r.isFinal ? "final" : "partial";
    out += " [" + r.text + "]";
    if (r.range) out += " " + std::to_string(r.range->start) + "-" + std::to_string(r.range->end);
    out += "\n";
  }
  return out;
}

TEST(AppleSpeechEngine, ListeningReportsEachResultAndEndsWithTheFinalTextsJoined) {
  FakeFramework fw;
  // Seven results give six reports. The blank final one is dropped, while the blank volatile one
  // is reported, since it tells the listener that nothing is pending. The return value joins just
  // the two final texts.
  fw.script.results = {{false, " hel"},
                       {false, "hello wor"},
                       {true, " hello world ", AudioTimeRange{0.5, 2.25}},
                       {false, ""},
                       {true, " \t"},
                       {false, "again"},
                       {true, "again.", AudioTimeRange{3, 4}}};
  AppleSpeechEngine engine(fw);
  std::vector<LiveResult> seen;
  // The callback fills `seen` on the engine's thread without a lock. Reading it afterwards relies
  // on listen making no further calls once it has returned.
  const auto done = engine.listen("en_us", 0, {PcmFormat::Encoding::F32le, 48000}, [&](const LiveResult& r) { seen.push_back(r); });
  EXPECT_EQ(outcomeText(done), "value: hello world again.");
  EXPECT_EQ(resultsText(seen),
            "partial [hel]\npartial [hello wor]\nfinal [hello world] 0.500000-2.250000\npartial []\n"
            "partial [again]\nfinal [again.] 3.000000-4.000000\n");
  // The supported locale that matched, with volatile results asked for.
  EXPECT_EQ(fw.record.transcriberLocale, "en-US");
  EXPECT_NE(fw.record.settings.reportingOptions & TranscriberSettings::kVolatileResults, 0u);
  EXPECT_EQ(fw.record.streamFormat.rate, 48000);
  EXPECT_EQ(fw.record.finalizedThrough, 2.5);
}

TEST(AppleSpeechEngine, ListeningRefusesAnUnsupportedLocaleOrStreamBeforeAnyAudio) {
  {
    FakeFramework fw;
    AppleSpeechEngine engine(fw);
    EXPECT_EQ(outcomeText(engine.listen("xx-Nope", 0, {}, {})), "failure: Locale not supported: xx-Nope");
    // The locale is matched before the stream is opened, so a refusal leaves the input untouched.
    EXPECT_EQ(fw.record.streamsOpened, 0);
  }
  {
    FakeFramework fw;
    // The message is scripted and the format is left at its defaults; what counts is that the
    // framework's text comes through unchanged and that no transcriber is made.
    fw.script.streamOpenError = FrameworkError{"The audio input has a sample rate of 9 Hz."};
    AppleSpeechEngine engine(fw);
    EXPECT_EQ(outcomeText(engine.listen("en-US", 0, {}, {})), "error: The audio input has a sample rate of 9 Hz.");
    EXPECT_EQ(fw.transcriber, nullptr);
  }
  {
    FakeFramework fw;
    // Text already recognised does not turn a failed analysis into a success.
    fw.script.results = {{true, "heard"}};
    fw.script.analysis = FrameworkError{"The audio input ended inside a sample."};
    AppleSpeechEngine engine(fw);
    EXPECT_EQ(outcomeText(engine.listen("en-US", 0, {}, {})), "error: The audio input ended inside a sample.");
    EXPECT_TRUE(fw.record.analysisCancelled);
  }
}

}  // namespace
}  // namespace speech
