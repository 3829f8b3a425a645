#include "speech_windows.hpp"

#include <algorithm>

namespace speech::whisper_backend {

WindowPlanner::WindowPlanner(const std::vector<Span>& speech, std::size_t fill, std::size_t gap)
    : fill_(fill), gap_(gap) {
  for (const Span& whole : speech) {
    for (std::size_t begin = whole.begin; begin < whole.end; begin += fill) {
      queue_.push_back({{begin, std::min(whole.end, begin + fill)}, false, false});
    }
  }
}

std::vector<Placed> WindowPlanner::next() {
  std::vector<Placed> window;
  std::size_t used = 0;
  while (!queue_.empty()) {
    const Item& item = queue_.front();
    const std::size_t offset = window.empty() ? 0 : used + gap_;
    if (!window.empty() && offset + item.span.length() > fill_) break;
    window.push_back({item.span, offset, item.carried, item.lastTry});
    used = offset + item.span.length();
    queue_.pop_front();
  }
  return window;
}

WindowPlanner::Settled WindowPlanner::settle(const std::vector<Placed>& window, const std::vector<Span>& heard) {
  constexpr std::size_t kSecond = 16000;  // samples at 16 kHz
  const auto middle = [](std::size_t begin, std::size_t length) { return begin + length / 2; };
  std::size_t skipped = 0;  // the first stretch the recogniser gave no text for
  while (skipped < window.size()) {
    const Placed& p = window[skipped];
    if (!p.lastTry && !covered({p.offset, p.offset + p.span.length()}, heard, kSecond)) break;
    ++skipped;
  }
  if (skipped == window.size()) return {window.size(), heard.size()};

  // The text before the skipped stretch stands; the stretches it does not
  // reach go back with the skipped one, so that a segment that ran on into
  // one of them does not take that stretch's words with it.
  Settled settled{0, 0};
  while (settled.segments < heard.size() &&
         middle(heard[settled.segments].begin, heard[settled.segments].length()) < window[skipped].offset) {
    ++settled.segments;
  }
  const std::size_t reached = settled.segments == 0 ? 0 : heard[settled.segments - 1].end;
  while (settled.stretches < skipped &&
         middle(window[settled.stretches].offset, window[settled.stretches].span.length()) < reached) {
    ++settled.stretches;
  }
  for (std::size_t i = window.size(); i > settled.stretches; --i) {
    const Placed& p = window[i - 1];
    queue_.push_front({p.span, true, p.lastTry || i - 1 == skipped});
  }
  return settled;
}

bool covered(Span stretch, const std::vector<Span>& heard, std::size_t second) {
  std::size_t overlap = 0;
  for (const Span& h : heard) {
    const std::size_t begin = std::max(h.begin, stretch.begin);
    const std::size_t end = std::min(h.end, stretch.end);
    if (end > begin) overlap += end - begin;
  }
  return overlap * 2 >= stretch.length() || overlap >= second;
}

}  // namespace speech::whisper_backend
