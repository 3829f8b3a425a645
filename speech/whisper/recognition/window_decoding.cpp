/*
 * Speech is decoded window by window: the planner places stretches, their samples are laid into a
 * silent buffer, Whisper runs on it, and the planner then decides from the segment times how much
 * of the result stands. Only that part reaches onWindow. Stretches that don't stand are kept as
 * samples and decoded again in a later window.
 */
#include "window_decoding.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>

#include "platform.hpp"
#include "speech_windows.hpp"
#include "thread_budget.hpp"

namespace speech::whisper_backend {

void silenceLibraryLog() {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

RecogniserContext loadRecogniser(const std::filesystem::path& model) {
  whisper_context_params contextParams = whisper_context_default_params();
  contextParams.use_gpu = false;
  return RecogniserContext(whisper_init_from_file_with_params(model.c_str(), contextParams));
}

whisper_full_params recogniserParams(const std::string& language) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  // Only the pointer is stored, so the caller's string must outlive every use of the returned
  // params; a temporary would leave it dangling.
  params.language = language.c_str();
  params.detect_language = false;
  params.translate = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  return params;
}

WindowThreads ThreadShare::now() const { return windowThreads(cores.threads(budget), cpus, othersRunnable()); }

// The first error ends the run, but texts already handed to onWindow are not taken back.
std::optional<FrameworkError> decodeWindows(whisper_context* ctx, whisper_full_params params, const std::vector<Span>& speech,
                                            const CopySpan& copy, const ThreadShare& threads,
                                            const std::function<void(const DecodedWindow&)>& onWindow) {
  WindowPlanner planner(speech, kFill, kGap);
  std::deque<std::vector<float>> carried;  // samples of the stretches sent back, in order
  std::vector<float> window;
  std::vector<Span> heard;
  DecodedWindow decoded;
  for (auto placed = planner.next(); !placed.empty(); placed = planner.next()) {
    // Filling with zeros makes the lead-in and the gaps between stretches silent, and clears what
    // the previous window left behind.
    window.assign(kLead + placed.back().offset + placed.back().span.length(), 0.0f);
    for (const Placed& p : placed) {
      float* at = window.data() + kLead + p.offset;
      // A stretch sent back is taken from the queue and not through copy, which may read forward
      // only and have dropped those samples. The queue's order must therefore match the order in
      // which the planner places them again.
      if (p.carried) {
        std::copy(carried.front().begin(), carried.front().end(), at);
        carried.pop_front();
      } else if (auto error = copy(p.span, at)) {
        return error;
      }
    }
    const WindowThreads count = threads.now();
    params.n_threads = count.encoder;
    params.n_threads_decode = count.decoder;
    if (whisper_full(ctx, params, window.data(), static_cast<int>(window.size())) != 0) {
      return FrameworkError{"The speech recogniser failed on the audio."};
    }
    const int segments = whisper_full_n_segments(ctx);
    heard.clear();
    for (int i = 0; i < segments; ++i) {
      // Segment times are in hundredths of a second.
      const auto at = [](std::int64_t cs) {
        // Times count from the window's start, so the lead-in is taken off to match the planner's
        // offsets: 150 becomes 24000 - 3200 = 20800 samples, and 10, inside the lead-in, is held
        // at 0.
        return static_cast<std::size_t>(std::max<std::int64_t>(cs * kRate / 100 - static_cast<std::int64_t>(kLead), 0));
      };
      heard.push_back({at(whisper_full_get_segment_t0(ctx, i)), at(whisper_full_get_segment_t1(ctx, i))});
    }
    const auto settled = planner.settle(placed, heard);
    decoded.texts.clear();
    for (std::size_t i = 0; i < settled.segments; ++i) {
      if (const char* text = whisper_full_get_segment_text(ctx, static_cast<int>(i))) decoded.texts.emplace_back(text);
    }
    // With no stretch settled, the index stays at 0 instead of wrapping round, and the first
    // stretch counts as covered.
    decoded.covered = {placed.front().span.begin, placed[std::max<std::size_t>(settled.stretches, 1) - 1].span.end};
    onWindow(decoded);
    // The samples must be saved here, before the next round overwrites the window.
    for (std::size_t i = settled.stretches; i < placed.size(); ++i) {
      const auto from = window.begin() + static_cast<std::ptrdiff_t>(kLead + placed[i].offset);
      carried.emplace_back(from, from + static_cast<std::ptrdiff_t>(placed[i].span.length()));
    }
  }
  return std::nullopt;
}

}  // namespace speech::whisper_backend
