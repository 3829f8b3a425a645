/*
 * Turns a demuxer's packets into mono samples at the recogniser's rate. Each packet is decoded to
 * interleaved frames in frames_, mixed into mono_ and passed through the rate converter, which
 * appends to the caller's vector. Opening validates the track and builds the converter and, for
 * Opus, the decoder; a null opus_ afterwards means PCM. Decoder, chooser, converter and pre-skip
 * count all carry state from packet to packet, so rewind has to restore every one of them along
 * with the demuxer.
 */
#include "packet_audio_file.hpp"

#include <opus/opus_multistream.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace speech::whisper_backend {

namespace {

constexpr int kOpusRate = 48000;      // what Opus decodes to, whatever was coded
constexpr int kLongestOpusFrame = 5760;  // 120 ms at 48 kHz
constexpr std::size_t kBlockSamples = 8192;  // of output, at least, per call

// The identification header of RFC 7845: channels, pre-skip, output gain,
// and the channel mapping (family 0: one stream, mono or stereo).
struct OpusHead {
  int channels = 0;
  int preSkip = 0;
  int gain = 0;  // Q7.8 dB
  int streams = 1;
  int coupled = 0;
  unsigned char mapping[255] = {0, 1};
};

std::optional<OpusHead> parseOpusHead(const std::vector<std::uint8_t>& h) {
  // 19 bytes are the fixed part of the header. The upper four bits of the version byte must be 0,
  // as a change there marks an incompatible layout.
  if (h.size() < 19 || std::memcmp(h.data(), "OpusHead", 8) != 0 || (h[8] >> 4) != 0 || h[9] == 0) return std::nullopt;
  OpusHead head;
  head.channels = h[9];
  // Little-endian, the shift binding before the or: bytes 0x38 0x01 give 0x38 + 256 = 312 frames.
  head.preSkip = h[10] | h[11] << 8;
  // The cast restores the sign: 0xFF00 becomes -256, which is -1 dB.
  head.gain = static_cast<std::int16_t>(h[16] | h[17] << 8);
  // Family 0 carries no mapping table, so the default mapping of 0 and 1 stands: mono is one
  // uncoupled stream, stereo one coupled stream.
  if (h[18] == 0) {
    if (head.channels > 2) return std::nullopt;
    head.coupled = head.channels == 2 ? 1 : 0;
    return head;
  }
  // The table starts at byte 21 with one byte per channel, so 6 channels need 27 bytes.
  if (h.size() < 21 + static_cast<std::size_t>(head.channels)) return std::nullopt;
  head.streams = h[19];
  head.coupled = h[20];
  if (head.streams == 0 || head.coupled > head.streams) return std::nullopt;
  std::copy_n(h.begin() + 21, head.channels, head.mapping);
  return head;
}

// PCM samples of the track's layout as floats in [-1, 1].
void pcmToFloat(const AudioTrack& track, const std::vector<std::uint8_t>& packet, std::vector<float>& out) {
  const std::size_t width = static_cast<std::size_t>(track.bits) / 8;
  out.clear();
  // Bytes at the end too few for a whole sample are left out.
  for (std::size_t at = 0; at + width <= packet.size(); at += width) {
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < width; ++i) {
      // Takes the most significant byte first in either byte order, so that raw ends up as the
      // sample's plain value.
      const std::uint8_t byte = packet[at + (track.bigEndian ? i : width - 1 - i)];
      raw = raw << 8 | byte;
    }
    float value;
    if (track.codec == AudioCodec::PcmFloat) {
      value = width == 4 ? std::bit_cast<float>(static_cast<std::uint32_t>(raw)) : static_cast<float>(std::bit_cast<double>(raw));
    } else if (width == 1) {
      value = (static_cast<float>(raw) - 128.0f) / 128.0f;  // 8 bits are unsigned, as in WAV
    } else {
      // Moves the sample's sign bit to the top and back down to extend it. For 24 bits the shift
      // is 40: 0x800000 becomes -8388608, and divided by 2^23 gives -1.0.
      const int shift = 64 - static_cast<int>(width) * 8;
      value = static_cast<float>(static_cast<double>(static_cast<std::int64_t>(raw << shift) >> shift) /
                                 std::ldexp(1.0, static_cast<int>(width) * 8 - 1));
    }
    out.push_back(value);
  }
}

}  // namespace

// The demuxer must have a track, since it is dereferenced unchecked; openAudioFile makes sure of
// that and of a codec other than Other.
Expected<std::unique_ptr<PacketAudioFile>> PacketAudioFile::open(UniqueFd fd, std::unique_ptr<ByteSource> source,
                                                                 std::unique_ptr<Demuxer> demuxer) {
  const AudioTrack& track = *demuxer->track();
  std::optional<OpusHead> head;
  int channels = track.channels;
  double rate = track.rate;
  if (track.codec == AudioCodec::Opus) {
    head = parseOpusHead(track.opusHead);
    if (!head) return FrameworkError{"has a damaged or missing Opus header."};
    // The Opus header's count replaces the container's, because the decoder is created with it and
    // frames_ is laid out by it.
    channels = head->channels;
    rate = kOpusRate;
  } else {
    const bool floatWidth = track.bits == 32 || (track.bits == 64 && track.codec == AudioCodec::PcmFloat);
    const bool intWidth = track.bits == 8 || track.bits == 16 || track.bits == 24 || track.bits == 32;
    if (!(track.codec == AudioCodec::PcmFloat ? floatWidth : intWidth)) {
      return FrameworkError{"has PCM samples of " + std::to_string(track.bits) + " bits, which are not read."};
    }
  }
  if (channels < 1) return FrameworkError{"has no audio channels."};
  std::unique_ptr<PacketAudioFile> file(
      new PacketAudioFile(std::move(fd), std::move(source), std::move(demuxer), channels, rate));
  auto converter = ToRecogniserRate::make(rate);
  if (auto* error = std::get_if<FrameworkError>(&converter)) return std::move(*error);
  file->rate_ = std::move(std::get<std::unique_ptr<ToRecogniserRate>>(converter));
  if (head) {
    int error = OPUS_OK;
    file->opus_ = opus_multistream_decoder_create(kOpusRate, head->channels, head->streams, head->coupled, head->mapping, &error);
    if (file->opus_ == nullptr) return FrameworkError{std::string("has an Opus stream that cannot be decoded: ") + opus_strerror(error)};
    // The header's gain is already in the 1/256 dB units this setting takes, so the decoder
    // applies it to its output.
    opus_multistream_decoder_ctl(file->opus_, OPUS_SET_GAIN(head->gain));
    file->preSkip_ = file->toSkip_ = head->preSkip;
  }
  return file;
}

// Members are initialised in the order they are declared, so track_ and chooser_ can read demuxer_
// and channels_. They are destroyed in reverse: the demuxer goes before the source it reads, and
// the source before the descriptor.
PacketAudioFile::PacketAudioFile(UniqueFd fd, std::unique_ptr<ByteSource> source, std::unique_ptr<Demuxer> demuxer,
                                 int channels, double rate)
    : fd_(std::move(fd)),
      source_(std::move(source)),
      demuxer_(std::move(demuxer)),
      track_(*demuxer_->track()),
      channels_(static_cast<std::size_t>(channels)),
      chooser_(channels_, static_cast<int>(rate)) {}

PacketAudioFile::~PacketAudioFile() {
  if (opus_ != nullptr) opus_multistream_decoder_destroy(opus_);
}

void PacketAudioFile::decodePacket(const std::vector<std::uint8_t>& packet) {
  if (!opus_) {
    pcmToFloat(track_, packet, frames_);
    // Drops an incomplete last frame: 7 samples of stereo become 6.
    frames_.resize(frames_.size() / channels_ * channels_);
    return;
  }
  // An empty packet holds nothing, not even its length: it is passed over
  // (a decoder would stand 120 ms in for it).
  if (packet.empty()) {
    frames_.clear();
    return;
  }
  // Room for the longest packet, as its length is known only once it is decoded; the vector is cut
  // to size below.
  frames_.resize(static_cast<std::size_t>(kLongestOpusFrame) * channels_);
  int decoded = opus_multistream_decode_float(opus_, packet.data(), static_cast<opus_int32>(packet.size()),
                                              frames_.data(), kLongestOpusFrame, 0);
  if (decoded < 0) {
    // A damaged packet: the decoder conceals it, keeping the time it took.
    decoded = opus_multistream_decode_float(opus_, nullptr, 0, frames_.data(), kLongestOpusFrame, 0);
    if (decoded < 0) decoded = 0;
  }
  frames_.resize(static_cast<std::size_t>(decoded) * channels_);
  // The pre-skip may span packets. With 312 to skip, a 960-frame packet keeps 648; with 1000, the
  // first packet goes entirely and the next loses 40.
  const auto skip = std::min<std::size_t>(static_cast<std::size_t>(toSkip_), static_cast<std::size_t>(decoded));
  frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(skip * channels_));
  toSkip_ -= static_cast<int>(skip);
}

Expected<bool> PacketAudioFile::decode(std::vector<float>& out) {
  if (ended_) return false;
  const std::size_t before = out.size();
  // A packet may add nothing, through pre-skip or the converter holding samples back, so packets
  // are taken until this call has added at least kBlockSamples. Counting from before leaves out
  // what the caller already had in the vector.
  while (out.size() - before < kBlockSamples) {
    auto more = demuxer_->next(packet_);
    if (auto* error = std::get_if<FrameworkError>(&more)) return std::move(*error);
    if (!std::get<bool>(more)) {
      ended_ = true;
      // The flush has no input, but still gets a valid pointer. What it appends belongs to the
      // audio even though the call returns false.
      const float none = 0;
      if (auto error = rate_->convert(&none, 0, true, out)) return std::move(*error);
      return false;
    }
    decodePacket(packet_);
    const std::size_t count = frames_.size() / channels_;
    mono_.resize(count);
    chooser_.mix(frames_.data(), count, mono_.data());
    if (auto error = rate_->convert(mono_.data(), count, false, out)) return std::move(*error);
  }
  return true;
}

std::optional<FrameworkError> PacketAudioFile::rewind() {
  demuxer_->rewind();
  if (opus_) opus_multistream_decoder_ctl(opus_, OPUS_RESET_STATE);
  toSkip_ = preSkip_;
  chooser_.reset();
  rate_->reset();
  ended_ = false;
  return std::nullopt;
}

}  // namespace speech::whisper_backend
