/*
 * Opens a path with ExtAudioFile and streams it as mono float samples at kRecogniserRate. The
 * opening function sets the client format before it hands the object out, so Core Audio decodes
 * and resamples inside each read, and decode only mixes the interleaved channels down and bounds
 * the result. The read position lives in the ExtAudioFile, so rewind has to seek it as well as
 * reset the chooser and the end flag.
 */
#include "macos_audio_file.hpp"

#include <AudioToolbox/AudioToolbox.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio_file.hpp"
#include "channel_choice.hpp"

namespace speech::whisper_backend {

// The layouts Core Audio documents; the frames are read into them.
static_assert(sizeof(AudioStreamBasicDescription) == 40);
// A 4-byte count, 4 bytes of padding and one 16-byte AudioBuffer: room for a single buffer, which
// is enough for interleaved frames.
static_assert(sizeof(AudioBufferList) == 24);

namespace {

constexpr UInt32 kBlockFrames = 8192;

class PlatformAudioFile : public DecodedAudioFile {
 public:
  PlatformAudioFile(ExtAudioFileRef file, UInt32 channels) : file_(file), channels_(channels), chooser_(channels, kRecogniserRate) {}
  ~PlatformAudioFile() override { ExtAudioFileDispose(file_); }
  PlatformAudioFile(const PlatformAudioFile&) = delete;
  PlatformAudioFile& operator=(const PlatformAudioFile&) = delete;

  Expected<bool> decode(std::vector<float>& out) override {
    if (ended_) return false;
    block_.resize(std::size_t{kBlockFrames} * channels_);
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = channels_;
    list.mBuffers[0].mDataByteSize = static_cast<UInt32>(block_.size() * sizeof(float));
    list.mBuffers[0].mData = block_.data();
    // In: the frames the block has room for. Out: the frames read, which may be fewer.
    UInt32 frames = kBlockFrames;
    if (ExtAudioFileRead(file_, &frames, &list) != 0) return FrameworkError{"The audio file could not be decoded."};
    // Success with no frames is the end; the flag keeps later calls from reading until rewind
    // clears it.
    if (frames == 0) {
      ended_ = true;
      return false;
    }
    mono_.resize(frames);
    chooser_.mix(block_.data(), frames, mono_.data());
    // NaN is tested first because std::clamp would return it unchanged.
    for (const float sample : mono_) out.push_back(std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f));
    return true;
  }

  std::optional<FrameworkError> rewind() override {
    if (ExtAudioFileSeek(file_, 0) != 0) return FrameworkError{"The audio file could not be read again."};
    chooser_.reset();
    ended_ = false;
    return std::nullopt;
  }

 private:
  ExtAudioFileRef file_;  // owned
  UInt32 channels_;
  ChannelChooser chooser_;
  bool ended_ = false;
  std::vector<float> block_;
  std::vector<float> mono_;
};

}  // namespace

Expected<std::unique_ptr<AudioFile>> openWithPlatformDecoder(const std::string& path) {
  const FrameworkError unreadable{"The audio file could not be opened by the platform's decoder."};
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                         static_cast<CFIndex>(path.size()), false);
  if (url == nullptr) return unreadable;
  ExtAudioFileRef file = nullptr;
  const OSStatus opened = ExtAudioFileOpenURL(url, &file);
  CFRelease(url);
  if (opened != 0 || file == nullptr) return unreadable;
  AudioStreamBasicDescription format{};
  UInt32 size = sizeof format;
  if (ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileDataFormat, &size, &format) != 0 || format.mChannelsPerFrame < 1) {
    ExtAudioFileDispose(file);
    return unreadable;
  }
  // From here the object owns the file, so the failure return below disposes of it through the
  // destructor.
  auto audio = std::make_unique<PlatformAudioFile>(file, format.mChannelsPerFrame);
  AudioStreamBasicDescription client{};
  client.mSampleRate = kRecogniserRate;
  client.mFormatID = kAudioFormatLinearPCM;
  // Without the non-interleaved flag the channels share one buffer, as decode's one-entry list
  // expects.
  client.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  client.mChannelsPerFrame = format.mChannelsPerFrame;
  client.mBitsPerChannel = 32;
  client.mFramesPerPacket = 1;
  // A PCM packet is one frame, so both sizes agree: 8 bytes for stereo.
  client.mBytesPerFrame = client.mBytesPerPacket = 4 * format.mChannelsPerFrame;
  if (ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof client, &client) != 0) return unreadable;
  return std::unique_ptr<AudioFile>(std::move(audio));
}

}  // namespace speech::whisper_backend
