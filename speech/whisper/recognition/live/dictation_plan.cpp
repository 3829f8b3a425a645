#include "dictation_plan.hpp"

#include <algorithm>

namespace speech::whisper_backend {

DictationStep nextStep(const DictationState& state, const DictationSettings& settings) {
  const std::vector<Span>& spans = state.speech.spans;
  std::size_t first = 0;  // the first stretch not yet final
  while (first < spans.size() && spans[first].begin < state.finalThrough) ++first;
  DictationStep step;
  if (first == spans.size()) return step;
  if (state.ended) {
    step.finalise.assign(spans.begin() + static_cast<std::ptrdiff_t>(first), spans.end());
    return step;
  }

  // The settled stretches that one window holds, packed as the file's are,
  // up to a pause.
  const std::size_t settled = std::max(state.speech.settled, first);
  std::size_t count = 0;
  std::size_t used = 0;
  for (std::size_t i = first; i < settled; ++i) {
    const std::size_t offset = count == 0 ? 0 : used + settings.gap;
    if (count > 0 && (spans[i].begin >= spans[i - 1].end + settings.pause || offset + spans[i].length() > settings.fill)) break;
    used = offset + spans[i].length();
    ++count;
  }
  // They are final when what comes after them cannot join them: a settled
  // stretch that did not, an open one after a pause or too long for the
  // window, or a pause so far.
  bool final = false;
  if (count > 0) {
    const std::size_t end = spans[first + count - 1].end;
    if (first + count < settled) {
      final = true;
    } else if (settled < spans.size()) {
      final = spans[settled].begin >= end + settings.pause || used + settings.gap + spans[settled].length() > settings.fill;
    } else {
      final = state.samples >= end + settings.pause;
    }
  }
  if (final) {
    step.finalise.assign(spans.begin() + static_cast<std::ptrdiff_t>(first),
                         spans.begin() + static_cast<std::ptrdiff_t>(first + count));
    return step;
  }

  // A volatile pass over the open stretches, once there is enough new speech
  // (from their start, for the first pass since a final), or for the end of
  // a stretch that has settled since the last one; never while behind.
  const Span open{spans[first].begin, spans.back().end};
  if (state.waiting > settings.mostWaiting) return step;
  const std::size_t heard = std::max(state.partialThrough, open.begin);
  const bool more = open.end >= heard + settings.partialEvery;
  const bool closing = settled == spans.size() && state.partialThrough > open.begin && open.end > state.partialThrough;
  if (more || closing) step.partial = open;
  return step;
}

}  // namespace speech::whisper_backend
