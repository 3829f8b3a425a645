#pragma once

// Stretches of speech packed into the recogniser's windows, one after the
// other with a little silence between them, leaving room at the end of each
// window: Whisper tends to skip an utterance that runs up to its window's
// end. A stretch the recogniser gave no text for goes back to the front of
// the queue with everything after it, so that it gets a second try at the
// start of the next window and the transcript keeps the recording's order.
#include <cstddef>
#include <deque>
#include <vector>

#include "voice_activity.hpp"

namespace speech::linux_backend {

struct Placed {
  Span span;           // in the recording
  std::size_t offset;  // where it starts in the window
  bool carried;        // came back from the previous window, samples and all
  bool lastTry;        // skipped once already; it is not tried a third time
  bool operator==(const Placed&) const = default;
};

class WindowPlanner {
 public:
  // `fill`: samples of speech and gaps a window holds at most; a longer
  // stretch is cut into pieces of that length. `gap`: silence between two.
  WindowPlanner(const std::vector<Span>& speech, std::size_t fill, std::size_t gap);

  // The stretches of the next window in order, each with its offset; empty
  // once every stretch is done.
  std::vector<Placed> next();

  // After the recogniser ran on `window`: `heard` are the stretches of the
  // window it gave text for (samples of the window). Gives how many of the
  // window's stretches are done, from the first; the others go back to the
  // front of the queue, carried.
  std::size_t settle(const std::vector<Placed>& window, const std::vector<Span>& heard);

 private:
  struct Item {
    Span span;
    bool carried;
    bool lastTry;
  };
  std::deque<Item> queue_;
  std::size_t fill_;
  std::size_t gap_;
};

// How many of the recogniser's segments `heard` (in order) stand, once
// `done` stretches of `window` are done: all when the whole window is done
// (a segment may end past the window), else those before the first stretch
// sent back, whose text comes again with it.
std::size_t keptSegments(const std::vector<Placed>& window, std::size_t done, const std::vector<Span>& heard);

// Whether `heard` covers enough of [begin, end) to count as transcribed:
// half of it, or a second, whichever is less.
bool covered(Span stretch, const std::vector<Span>& heard, std::size_t second);

}  // namespace speech::linux_backend
