#pragma once

// The audio track of a container (WebM and Matroska, MP4) as its packets:
// what the codec needs to start, then each coded frame in order, read as
// they are asked for, so that memory does not grow with the file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "byte_source.hpp"

namespace speech::whisper_backend {

enum class AudioCodec {
  Opus,
  PcmInt,    // signed (8 bits: unsigned), little- or big-endian
  PcmFloat,  // IEEE, 32 or 64 bits
  Other,     // named in `codecName`; not decoded here
};

struct AudioTrack {
  AudioCodec codec = AudioCodec::Other;
  std::string codecName;  // as people know it: "Opus", "PCM", "Vorbis", "AAC", ...
  double rate = 0;        // samples a second
  int channels = 0;
  int bits = 0;           // PCM sample size
  bool bigEndian = false;
  // Opus: the identification header ("OpusHead", RFC 7845), made one from an
  // MP4 track's description when that is where it came from.
  std::vector<std::uint8_t> opusHead;
};

class Demuxer {
 public:
  virtual ~Demuxer() = default;
  // The container as people know it ("WebM", "Matroska", "MP4").
  virtual std::string containerName() const = 0;
  // The audio track read; none when the file has no audio track.
  virtual const std::optional<AudioTrack>& track() const = 0;
  // The next packet of the track into `packet`; false at the end of the
  // track. A file cut short ends where the last whole packet ends.
  virtual Expected<bool> next(std::vector<std::uint8_t>& packet) = 0;
  // Back to the first packet.
  virtual void rewind() = 0;
};

// The reader of the container, when the bytes begin with one (an EBML
// header; an MP4 file type box), else none; an error when they do but what
// comes before the first packet cannot be read.
Expected<std::unique_ptr<Demuxer>> openMatroska(ByteSource& source);
Expected<std::unique_ptr<Demuxer>> openMp4(ByteSource& source);

}  // namespace speech::whisper_backend
