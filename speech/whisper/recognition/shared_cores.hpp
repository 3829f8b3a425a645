#pragma once

// Transcriptions running at once share the CPUs instead of each starting a
// thread per CPU: threads that wait on each other at every step lose far
// more to a crowd of other such threads than they gain. Each transcription
// holds a slot (a locked file in a folder all of them use) while it runs and
// divides the thread budget by the slots held, anew before every window, so
// that it grows back when the others finish. A slot goes with its process,
// however that ends.
#include <filesystem>

namespace speech::whisper_backend {

class SharedCores {
 public:
  // Takes a free slot in `folder`; without one (no folder, no room) the
  // transcription counts itself alone.
  explicit SharedCores(const std::filesystem::path& folder);
  ~SharedCores();
  SharedCores(const SharedCores&) = delete;
  SharedCores& operator=(const SharedCores&) = delete;

  // Transcriptions running now, this one included.
  int running() const;
  // This transcription's share of `budget` threads, at least one.
  int threads(int budget) const { return std::max(1, budget / running()); }

 private:
  static constexpr int kSlots = 64;
  std::filesystem::path folder_;
  int slot_ = -1;
  int fd_ = -1;  // owned; holds the slot's lock
};

}  // namespace speech::whisper_backend
