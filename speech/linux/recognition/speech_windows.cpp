/*
 * Turns stretches of speech into one window of work at a time. Pieces wait in queue_: next() takes
 * them off the front, and settle() puts back those from the first one lacking text. Each window
 * must be settled before next() is called again, or the recording's order is lost.
 */
#include "speech_windows.hpp"

#include <algorithm>

namespace speech::linux_backend {

WindowPlanner::WindowPlanner(const std::vector<Span>& speech, std::size_t fill, std::size_t gap)
    : fill_(fill), gap_(gap) {
  for (const Span& whole : speech) {
    // `fill` must be above zero, or this loop never ends.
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
    // The first piece goes in unchecked, so a window is empty only when the queue is. With fill
    // 100 and gap 10, a piece of 51 after one of 40 would end at 101 and waits.
    if (!window.empty() && offset + item.span.length() > fill_) break;
    window.push_back({item.span, offset, item.carried, item.lastTry});
    used = offset + item.span.length();
    queue_.pop_front();
  }
  return window;
}

std::size_t WindowPlanner::settle(const std::vector<Placed>& window, const std::vector<Span>& heard) {
  constexpr std::size_t kSecond = 16000;
  std::size_t done = 0;
  while (done < window.size()) {
    const Placed& placed = window[done];
    if (!placed.lastTry && !covered({placed.offset, placed.offset + placed.span.length()}, heard, kSecond)) break;
    ++done;
  }
  // Pushing from the back keeps the order. Only the piece that failed the check gets its last try;
  // those behind it keep their flag.
  for (std::size_t i = window.size(); i > done; --i) {
    const Placed& placed = window[i - 1];
    queue_.push_front({placed.span, true, placed.lastTry || i - 1 == done});
  }
  return done;
}

std::size_t keptSegments(const std::vector<Placed>& window, std::size_t done, const std::vector<Span>& heard) {
  if (done >= window.size()) return heard.size();
  std::size_t kept = 0;
  while (kept < heard.size() && (heard[kept].begin + heard[kept].end) / 2 < window[done].offset) ++kept;
  return kept;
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

}  // namespace speech::linux_backend
