#pragma once

// What a file's transcription and a live one share: the recogniser loaded
// on the CPU, its settings, and stretches of speech decoded packed into its
// 30-second windows (speech_windows.hpp), each window with the thread
// count of the moment.
#include <whisper.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared_cores.hpp"
#include "speech_framework.hpp"
#include "thread_budget.hpp"
#include "voice_activity.hpp"

namespace speech::whisper_backend {

inline constexpr std::size_t kRate = WHISPER_SAMPLE_RATE;
// Speech a 30-second window holds at most: the rest is silence, so that no
// utterance runs up to the window's end.
inline constexpr std::size_t kFill = 24 * kRate;
inline constexpr std::size_t kGap = kRate / 10;  // silence between packed stretches
// Silence before a window's first stretch: Whisper hears a word that begins
// at the very start of its window badly, and a short one ("no", "yes" at the
// start of a recording, whose padding the recording's start cut off) not
// at all. 0.1 s of lead-in was enough for each word tried; this is the
// stretches' own padding.
inline constexpr std::size_t kLead = kRate / 5;

struct ContextDeleter {
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
using RecogniserContext = std::unique_ptr<whisper_context, ContextDeleter>;

// whisper.cpp and ggml log to standard error, which carries only our one
// failure message: they are silenced.
void silenceLibraryLog();

// The model on the CPU; nothing when it cannot be loaded.
RecogniserContext loadRecogniser(const std::filesystem::path& model);

// Beam search in `language`, nothing printed.
whisper_full_params recogniserParams(const std::string& language);

// The threads for the next window: this transcription's share of the
// budget among those running, narrowed while the machine is crowded.
struct ThreadShare {
  const SharedCores& cores;
  int budget;
  int cpus;
  WindowThreads now() const;
};

// Writes the samples of a stretch of the recording to `out`.
using CopySpan = std::function<std::optional<FrameworkError>(Span, float* out)>;

// What one window settled: the texts of its segments that stand, in order,
// and the part of the recording from its first stretch to the last one
// done.
struct DecodedWindow {
  std::vector<std::string> texts;
  Span covered;
};

// Decodes `speech` (stretches in the recording's order) packed into windows,
// calling onWindow after each one.
std::optional<FrameworkError> decodeWindows(whisper_context* ctx, whisper_full_params params, const std::vector<Span>& speech,
                                            const CopySpan& copy, const ThreadShare& threads,
                                            const std::function<void(const DecodedWindow&)>& onWindow);

}  // namespace speech::whisper_backend
