/*
 * Turns speech into text through a framework object, from an audio file or from a live stream of
 * PCM read from a descriptor. Preparing, transcribing and listening each first ask whether the
 * transcriber is available, and pass failures back as values inside an Outcome. File and live
 * input differ only in how the audio is opened and fed: both end in analyse, which feeds the
 * analyzer on the calling thread while a second thread gathers results. The final texts, trimmed
 * and joined, become the transcript.
 */
#include "apple_speech_engine.hpp"

#include <thread>

namespace speech {

namespace {

// Clearing the alternatives bit keeps the preset's other options, notably the time indexing that
// came with it.
TranscriberSettings transcriberSettings() {
  TranscriberSettings settings = TranscriberSettings::timeIndexedTranscriptionWithAlternatives();
  settings.reportingOptions &= ~TranscriberSettings::kAlternativeTranscriptions;
  return settings;
}

// Sets length to the byte count of the space only when it returns true; otherwise length keeps its
// old value.
bool isSpaceAt(const std::string& text, std::size_t i, std::size_t& length) {
  // ASCII white space and line ends, and the Unicode spaces a recogniser
  // might emit (NEL, NBSP, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
  const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
  const unsigned char c = byte(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return length = 1, true;
  if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return length = 2, true;
  // U+1680, the Ogham space mark, is matched as well.
  if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return length = 3, true;
  if (c == 0xE2 && byte(i + 1) == 0x80) {
    const unsigned char d = byte(i + 2);
    if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return length = 3, true;
  }
  if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return length = 3, true;
  if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return length = 3, true;
  return false;
}

// For "  a b " start becomes 2 and end moves to 3, then 5, so substr(2, 3) yields "a b". Text of
// ASCII spaces alone leaves end equal to start and gives an empty string.
std::string trimmed(const std::string& text) {
  std::size_t start = 0;
  std::size_t length = 0;
  while (start < text.size() && isSpaceAt(text, start, length)) start += length;
  // Scan forward, remembering where the last non-space character ended.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    if (isSpaceAt(text, i, length)) {
      i += length;
    } else {
      // Continuation bytes (10xxxxxx) belong to the character just passed, so end falls after its
      // last byte.
      ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      end = i;
    }
  }
  return text.substr(start, end - start);
}

// T appears only in the return type, so callers must name it explicitly.
template <class T>
Outcome<T> errorOf(const FrameworkError& error) {
  return EngineError(error);
}

}  // namespace

std::string Failure::description() const {
  switch (kind) {
    case Kind::UnsupportedLocale: return "Locale not supported: " + locale + (reason.empty() ? "" : " (" + reason + ")");
    case Kind::Unavailable: return "Speech transcription is not available." + (reason.empty() ? "" : " " + reason);
    case Kind::UnknownAssetStatus: return "Unknown asset inventory status.";
  }
  return {};
}

EngineError AppleSpeechEngine::unavailable() {
  return Failure{Failure::Kind::Unavailable, {}, framework_.unavailableReason()};
}

Outcome<std::vector<std::string>> AppleSpeechEngine::supportedLocales() {
  if (!framework_.transcriberIsAvailable()) return unavailable();
  std::vector<std::string> identifiers;
  for (const Locale& locale : framework_.supportedLocales()) identifiers.push_back(framework_.bcp47Identifier(locale));
  return identifiers;
}

// The identifier returned is that of the supported equivalent, which can differ from the one
// passed in.
Outcome<std::string> AppleSpeechEngine::prepare(const std::string& identifier) {
  if (!framework_.transcriberIsAvailable()) return unavailable();
  const Locale asked = framework_.makeLocale(identifier);
  const auto equivalent = framework_.supportedLocale(asked);
  // Shared by the two ways a locale can fail: no equivalent, or assets reported as unsupported.
  // The failure carries the caller's own identifier.
  const auto unsupported = [&] {
    return EngineError(Failure{Failure::Kind::UnsupportedLocale, identifier, framework_.unsupportedReason(asked)});
  };
  if (!equivalent) return unsupported();

  // Asset status is asked of a transcriber, not of a locale, so one is built here just for the
  // query and the installation request.
  const auto module = framework_.makeTranscriber(*equivalent, transcriberSettings());
  const auto status = framework_.assetStatus(*module);
  if (auto* error = std::get_if<FrameworkError>(&status)) return errorOf<std::string>(*error);
  switch (std::get<AssetStatus>(status)) {
    case AssetStatus::Unsupported:
      return unsupported();
    case AssetStatus::Supported:
    case AssetStatus::Downloading: {
      auto request = framework_.assetInstallationRequest(*module);
      if (auto* error = std::get_if<FrameworkError>(&request)) return errorOf<std::string>(*error);
      // A null request means there is nothing to install, and counts as success.
      if (auto& installation = std::get<std::unique_ptr<InstallationRequest>>(request)) {
        if (auto error = installation->downloadAndInstall()) return errorOf<std::string>(*error);
      }
      return framework_.bcp47Identifier(*equivalent);
    }
    case AssetStatus::Installed:
      return framework_.bcp47Identifier(*equivalent);
  }
  return EngineError(Failure{Failure::Kind::UnknownAssetStatus, {}, {}});
}

Outcome<std::string> AppleSpeechEngine::transcribe(const std::string& identifier, const std::string& audioPath) {
  if (!framework_.transcriberIsAvailable()) return unavailable();
  auto opened = framework_.openAudioFile(audioPath);
  if (auto* error = std::get_if<FrameworkError>(&opened)) return errorOf<std::string>(*error);
  auto& file = std::get<std::unique_ptr<AudioFile>>(opened);

  const auto module = framework_.makeTranscriber(framework_.makeLocale(identifier), transcriberSettings());
  // The opened file stays owned by this function, so it outlives the feed that borrows it. The
  // empty callback means that results are only collected.
  return analyse(*module, [&](Analyzer& analyzer) { return analyzer.analyzeSequence(*file); }, {});
}

Outcome<std::string> AppleSpeechEngine::listen(const std::string& identifier, int fd, const PcmFormat& format,
                                               const std::function<void(const LiveResult&)>& onResult) {
  if (!framework_.transcriberIsAvailable()) return unavailable();
  // As prepare, not as transcribe: the locale is looked up before any audio
  // is taken, so that a host learns at once that it cannot be heard.
  const Locale asked = framework_.makeLocale(identifier);
  const auto equivalent = framework_.supportedLocale(asked);
  if (!equivalent) return EngineError(Failure{Failure::Kind::UnsupportedLocale, identifier, framework_.unsupportedReason(asked)});
  auto opened = framework_.openAudioStream(fd, format);
  if (auto* error = std::get_if<FrameworkError>(&opened)) return errorOf<std::string>(*error);
  auto& stream = std::get<std::unique_ptr<AudioStream>>(opened);

  TranscriberSettings settings = transcriberSettings();
  // Volatile results let onResult see provisional text; analyse keeps them out of the transcript.
  settings.reportingOptions |= TranscriberSettings::kVolatileResults;
  const auto module = framework_.makeTranscriber(*equivalent, settings);
  return analyse(*module, [&](Analyzer& analyzer) { return analyzer.analyzeStream(*stream); }, onResult);
}

template <class Feed>
Outcome<std::string> AppleSpeechEngine::analyse(Transcriber& module, Feed feed,
                                                const std::function<void(const LiveResult&)>& onResult) {
  const auto analyzer = framework_.makeAnalyzer(module);
  ResultStream& results = module.results();

  // The collector reads the results while the audio is fed; it owns its
  // list and its error until it is joined.
  std::vector<std::string> texts;
  std::optional<FrameworkError> collectorError;
  // onResult runs on this thread, not the caller's, and an exception escaping it would end the
  // program. The loop stops only at an error or at the end of the results.
  std::thread collector([&] {
    for (;;) {
      auto next = results.next();
      if (auto* error = std::get_if<FrameworkError>(&next)) {
        collectorError = *error;
        return;
      }
      auto& result = std::get<std::optional<TranscriptionResult>>(next);
      if (!result) return;
      std::string text = trimmed(result->text);
      // An empty final result is dropped without a callback, whereas an empty volatile one is
      // still reported.
      if (result->isFinal && text.empty()) continue;
      if (onResult) onResult(LiveResult{result->isFinal, text, result->range});
      // The text is moved only now, after the callback has used it.
      if (result->isFinal) texts.push_back(std::move(text));
    }
  });

  // Results and analyzer are cancelled before the join, because the collector may still be waiting
  // for a next result. The join cannot be skipped: destroying a joinable std::thread terminates
  // the program.
  const auto fail = [&](const FrameworkError& error) -> Outcome<std::string> {
    results.cancel();
    analyzer->cancelAndFinishNow();
    collector.join();
    return errorOf<std::string>(error);
  };

  auto analysis = feed(*analyzer);
  if (auto* error = std::get_if<FrameworkError>(&analysis)) return fail(*error);
  // Feeding yields the time up to which to finalize; without one there is nothing to finalize, and
  // the analysis is cancelled instead.
  if (const auto& last = std::get<std::optional<double>>(analysis)) {
    if (auto error = analyzer->finalizeAndFinish(*last)) return fail(*error);
  } else {
    analyzer->cancelAndFinishNow();
  }
  // Only after this join may texts and collectorError be read here, since the collector writes
  // both without a lock.
  collector.join();
  // A collector error discards the texts gathered so far, even when feeding and finalizing
  // succeeded.
  if (collectorError) {
    analyzer->cancelAndFinishNow();
    return errorOf<std::string>(*collectorError);
  }

  // Since texts holds no empty entries, "One." and "Two." become "One. Two." with single
  // separators. No final results give an empty transcript, not an error.
  std::string transcript;
  for (const std::string& text : texts) {
    if (!transcript.empty()) transcript += ' ';
    transcript += text;
  }
  return transcript;
}

}  // namespace speech
