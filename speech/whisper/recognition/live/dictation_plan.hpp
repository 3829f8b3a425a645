#pragma once

// What listening does next, decided from what the voice detector has found
// so far (no I/O, so that a table of cases tests it): which stretches of
// speech become final now, and whether the words still open get a quick
// volatile pass.
//
// Stretches become final together, as the file's windows pack them: when
// the next one would not fit the window any more, after a pause, and at the
// end of the input. Until then their words are volatile: a pass over the
// open stretches, now and then while there is new speech, shows them.
#include <cstddef>
#include <optional>
#include <vector>

#include "voice_activity.hpp"

namespace speech::whisper_backend {

struct DictationSettings {
  std::size_t fill;          // samples of speech and gaps a window holds
  std::size_t gap;           // silence between two packed stretches
  std::size_t pause;         // silence after the last stretch that makes the stretches open so far final
  std::size_t partialEvery;  // new speech that calls for another volatile pass
  std::size_t mostWaiting;   // audio waiting to be taken past which no volatile pass is made (the recogniser is behind)
};

struct DictationState {
  const SpeechSoFar& speech;
  std::size_t finalThrough;    // stretches that begin before this sample are final
  std::size_t samples;         // heard so far
  std::size_t partialThrough;  // how far the last volatile pass heard (0: none since the last final)
  std::size_t waiting;         // samples come in but not yet taken
  bool ended;                  // the input has ended and all of it was heard
};

struct DictationStep {
  std::vector<Span> finalise;   // stretches to decode as final now, in order
  std::optional<Span> partial;  // else audio to decode for volatile words now
  bool operator==(const DictationStep&) const = default;
};

DictationStep nextStep(const DictationState& state, const DictationSettings& settings);

}  // namespace speech::whisper_backend
