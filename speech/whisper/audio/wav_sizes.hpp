#pragma once

// A WAV file whose writer was stopped before it went back to fill in the
// sizes in its header (killed, or still recording) says that its audio is 0
// bytes long, though the audio follows. Such a file is read to its end: the
// sizes are given as the file's length says, as libsndfile already does for
// the streaming form whose sizes are all ones.
#include <cstdint>
#include <span>
#include <vector>

namespace speech::whisper_backend {

// Four bytes of a file's start to read as other than they are.
struct HeaderPatch {
  std::uint64_t offset;
  std::uint8_t bytes[4];
};

// The patches for the sizes of a WAV file whose data chunk says 0 bytes
// while bytes follow it; none for any other file. `head` is the file's
// start (the chunks up to the data chunk's header), `fileSize` its length.
std::vector<HeaderPatch> unfilledWavSizes(std::span<const std::uint8_t> head, std::uint64_t fileSize);

}  // namespace speech::whisper_backend
