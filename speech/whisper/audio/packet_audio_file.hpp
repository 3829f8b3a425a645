#pragma once

// Audio in a container read here (WebM, Matroska, MP4): the container's
// packets of the audio track decoded (Opus through libopus, PCM as it is),
// mixed down and brought to the recogniser's rate, a few packets at a time.
#include <memory>
#include <vector>

#include "channel_choice.hpp"
#include "demuxer.hpp"
#include "sample_source.hpp"
#include "to_recogniser_rate.hpp"
#include "unique_fd.hpp"

struct OpusMSDecoder;

namespace speech::whisper_backend {

class PacketAudioFile : public DecodedAudioFile {
 public:
  // Takes the demuxer of a track whose codec is Opus or PCM, what it reads
  // from and the file's descriptor; an error (to follow "The audio file X ")
  // when the track cannot be decoded.
  static Expected<std::unique_ptr<PacketAudioFile>> open(UniqueFd fd, std::unique_ptr<ByteSource> source,
                                                         std::unique_ptr<Demuxer> demuxer);
  ~PacketAudioFile() override;
  PacketAudioFile(const PacketAudioFile&) = delete;
  PacketAudioFile& operator=(const PacketAudioFile&) = delete;

  Expected<bool> decode(std::vector<float>& out) override;
  std::optional<FrameworkError> rewind() override;

 private:
  PacketAudioFile(UniqueFd fd, std::unique_ptr<ByteSource> source, std::unique_ptr<Demuxer> demuxer, int channels,
                  double rate);
  // One packet's interleaved frames into frames_.
  void decodePacket(const std::vector<std::uint8_t>& packet);

  UniqueFd fd_;                         // what the source reads
  std::unique_ptr<ByteSource> source_;  // what the demuxer reads
  std::unique_ptr<Demuxer> demuxer_;
  const AudioTrack track_;
  const std::size_t channels_;
  OpusMSDecoder* opus_ = nullptr;  // owned; Opus only
  int preSkip_ = 0;                // Opus: frames the encoder put before the audio
  int toSkip_ = 0;                 // of them, still to drop
  ChannelChooser chooser_;
  std::unique_ptr<ToRecogniserRate> rate_;
  bool ended_ = false;
  std::vector<std::uint8_t> packet_;
  std::vector<float> frames_;  // interleaved
  std::vector<float> mono_;
};

}  // namespace speech::whisper_backend
