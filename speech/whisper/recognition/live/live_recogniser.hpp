#pragma once

// Speech to text while the audio still comes: the same voice detection and
// windows as a file's (whisper_recogniser.hpp), run as the samples arrive.
// Stretches of speech become final in the windows a file would pack them
// in, unless a pause or the window's end comes first (dictation_plan.hpp);
// the words of the stretches still open are shown by quick volatile passes.
#include <functional>
#include <string_view>

#include "sample_source.hpp"
#include "voice_activity.hpp"
#include "whisper_recogniser.hpp"

namespace speech::whisper_backend {

struct LiveResults {
  // The words of the speech not yet final; each replaces the one before,
  // "" when nothing is open.
  std::function<void(std::string_view text)> partial;
  // Text that will not change, and the samples of the audio it was heard in.
  std::function<void(std::string_view text, Span where)> final;
};

// Transcribes the audio until its input ends; gives the samples it held.
Expected<std::size_t> recogniseLive(LiveSampleSource& audio, const Recognition& recognition, const LiveResults& results);

}  // namespace speech::whisper_backend
