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

namespace speech::whisper_backend {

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

  // After the recogniser ran on `window`: `heard` are the times of its
  // segments, in order (samples of the window; the last may end past the
  // window). Gives how many of the window's stretches are done and how many
  // of the segments stand, both from the first; the stretches not done go
  // back to the front of the queue, carried, and their text comes again
  // with them. A stretch the recogniser skipped gets one more try.
  struct Settled {
    std::size_t stretches;
    std::size_t segments;
    bool operator==(const Settled&) const = default;
  };
  Settled settle(const std::vector<Placed>& window, const std::vector<Span>& heard);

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

// Whether `heard` covers enough of [begin, end) to count as transcribed:
// half of it, or a second, whichever is less.
bool covered(Span stretch, const std::vector<Span>& heard, std::size_t second);

}  // namespace speech::whisper_backend
