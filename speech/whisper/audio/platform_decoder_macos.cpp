// Core Audio's decoder (ExtAudioFile) over the descriptor the program has
// already opened and checked to be a regular file: an audio file object
// reads through callbacks, never opening the path again (an open by path
// would block on a FIFO put in the file's place). The platform converts to
// 16 kHz float frames of the file's channels, which are mixed down as the
// other readers do.
#include <AudioToolbox/AudioToolbox.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "channel_choice.hpp"
#include "platform_decoder.hpp"
#include "to_recogniser_rate.hpp"

namespace speech::whisper_backend {

// The layouts Core Audio documents; the frames are read into them.
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(sizeof(AudioBufferList) == 24);

namespace {

constexpr UInt32 kBlockFrames = 8192;
constexpr OSStatus kReadFailed = -39;  // Core Audio's end-of-file error, for a read that fails

// What the audio file object reads through.
struct Descriptor {
  int fd;
  std::uint64_t size;
};

OSStatus readAt(void* client, SInt64 position, UInt32 count, void* buffer, UInt32* done) {
  const auto& d = *static_cast<Descriptor*>(client);
  *done = 0;
  while (*done < count) {
    const ssize_t n = ::pread(d.fd, static_cast<char*>(buffer) + *done, count - *done, position + *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kReadFailed;
    if (n == 0) break;
    *done += static_cast<UInt32>(n);
  }
  return 0;
}

SInt64 sizeOf(void* client) { return static_cast<SInt64>(static_cast<Descriptor*>(client)->size); }

class PlatformAudioFile : public DecodedAudioFile {
 public:
  PlatformAudioFile(UniqueFd fd, std::unique_ptr<Descriptor> descriptor, AudioFileID audio, ExtAudioFileRef file,
                    UInt32 channels)
      : fd_(std::move(fd)),
        descriptor_(std::move(descriptor)),
        audio_(audio),
        file_(file),
        channels_(channels),
        chooser_(channels, kRecogniserRate) {}
  ~PlatformAudioFile() override {
    ExtAudioFileDispose(file_);
    AudioFileClose(audio_);
  }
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
    UInt32 frames = kBlockFrames;
    if (ExtAudioFileRead(file_, &frames, &list) != 0) return FrameworkError{"The audio file could not be decoded."};
    if (frames == 0) {
      ended_ = true;
      return false;
    }
    mono_.resize(frames);
    chooser_.mix(block_.data(), frames, mono_.data());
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
  UniqueFd fd_;
  std::unique_ptr<Descriptor> descriptor_;  // read by audio_ until it is closed
  AudioFileID audio_;                        // owned
  ExtAudioFileRef file_;                     // owned; wraps audio_
  UInt32 channels_;
  ChannelChooser chooser_;
  bool ended_ = false;
  std::vector<float> block_;
  std::vector<float> mono_;
};

}  // namespace

std::unique_ptr<DecodedAudioFile> openWithPlatformDecoder(UniqueFd& fd, std::uint64_t size) {
  auto descriptor = std::make_unique<Descriptor>(Descriptor{fd.get(), size});
  AudioFileID audio = nullptr;
  if (AudioFileOpenWithCallbacks(descriptor.get(), readAt, nullptr, sizeOf, nullptr, 0, &audio) != 0 || audio == nullptr) {
    return nullptr;
  }
  ExtAudioFileRef file = nullptr;
  if (ExtAudioFileWrapAudioFileID(audio, false, &file) != 0 || file == nullptr) {
    AudioFileClose(audio);
    return nullptr;
  }
  const auto fail = [&] {
    ExtAudioFileDispose(file);
    AudioFileClose(audio);
    return nullptr;
  };
  AudioStreamBasicDescription format{};
  UInt32 formatSize = sizeof format;
  if (ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileDataFormat, &formatSize, &format) != 0 || format.mChannelsPerFrame < 1) {
    return fail();
  }
  AudioStreamBasicDescription client{};
  client.mSampleRate = kRecogniserRate;
  client.mFormatID = kAudioFormatLinearPCM;
  client.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  client.mChannelsPerFrame = format.mChannelsPerFrame;
  client.mBitsPerChannel = 32;
  client.mFramesPerPacket = 1;
  client.mBytesPerFrame = client.mBytesPerPacket = 4 * format.mChannelsPerFrame;
  if (ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof client, &client) != 0) return fail();
  return std::make_unique<PlatformAudioFile>(std::move(fd), std::move(descriptor), audio, file, format.mChannelsPerFrame);
}

std::string platformDecoderFormats() {
  return "through the platform's decoder, AAC and ALAC (in M4A, MP4 or CAF) and the other formats Core Audio reads";
}

}  // namespace speech::whisper_backend
