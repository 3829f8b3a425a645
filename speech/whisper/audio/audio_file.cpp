/*
 * Streams an audio file through libsndfile as mono samples at the recogniser's rate. open gives
 * libsndfile callbacks over a cursor in Bytes and builds the rate converter; decode then reads a
 * block of frames, mixes the channels into one and passes the result to the converter, which
 * appends to the caller's vector. When a read gives nothing, decode asks skipDamage for a later
 * frame and owes the gap as silence. The cursor, the frame counters, the converter and the channel
 * chooser carry state from block to block, so rewind has to put them back together.
 */
#include "audio_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace speech::whisper_backend {

namespace {

constexpr sf_count_t kBlockFrames = 8192;
constexpr std::size_t kMaxBlockOutput = 65536;  // samples a block may resample to
constexpr sf_count_t kFirstSkip = 4096;         // a FLAC block, the usual unit of damage

using Bytes = SndAudioFile::Bytes;

// libsndfile's reads go through these: the file's bytes by pread, with the
// header patches laid over them.
sf_count_t lengthOf(void* user) { return static_cast<sf_count_t>(static_cast<Bytes*>(user)->size); }

// Moves only the cursor, not the descriptor. A target before the start is refused with the cursor
// left where it was; one past the end is accepted, and a read there gets nothing.
sf_count_t seekTo(sf_count_t offset, int whence, void* user) {
  auto& b = *static_cast<Bytes*>(user);
  const sf_count_t base = whence == SEEK_CUR ? static_cast<sf_count_t>(b.position)
                          : whence == SEEK_END ? static_cast<sf_count_t>(b.size)
                                               : 0;
  if (base + offset < 0) return -1;
  b.position = static_cast<std::uint64_t>(base + offset);
  return base + offset;
}

sf_count_t readAt(void* into, sf_count_t count, void* user) {
  auto& b = *static_cast<Bytes*>(user);
  auto* out = static_cast<std::uint8_t*>(into);
  sf_count_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(b.fd.get(), out + done, static_cast<std::size_t>(count - done), static_cast<off_t>(b.position) + done);
    // A call interrupted by a signal is tried again; the end of the file or another error ends the
    // loop with the bytes gathered so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  // Tested byte by byte because a read may cover only part of a patch: two bytes read at 42 take
  // the last two of a patch at 40. This has to come before the cursor moves on.
  for (const HeaderPatch& patch : b.patches) {
    for (std::uint64_t i = 0; i < 4; ++i) {
      const std::uint64_t at = patch.offset + i;
      if (at >= b.position && at < b.position + static_cast<std::uint64_t>(done)) out[at - b.position] = patch.bytes[i];
    }
  }
  b.position += static_cast<std::uint64_t>(done);
  return done;
}

sf_count_t positionOf(void* user) { return static_cast<sf_count_t>(static_cast<Bytes*>(user)->position); }

sf_count_t noWrite(const void*, sf_count_t, void*) { return 0; }

SF_VIRTUAL_IO virtualIo{lengthOf, seekTo, readAt, noWrite, positionOf};

}  // namespace

Expected<std::unique_ptr<SndAudioFile>> SndAudioFile::open(UniqueFd& fd, std::uint64_t size, std::vector<HeaderPatch> patches,
                                                           std::string& why) {
  // On the heap because libsndfile keeps this pointer while the file is open, so the address must
  // not change when ownership moves into the object.
  auto bytes = std::make_unique<Bytes>(Bytes{std::move(fd), size, std::move(patches)});
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&virtualIo, SFM_READ, &info, bytes.get());
  if (file == nullptr) {
    why = sf_strerror(nullptr);
    fd = std::move(bytes->fd);
    return std::unique_ptr<SndAudioFile>();
  }
  // The object owns the handle from here on, so the error returns below close it. They do not give
  // the descriptor back, unlike the return above.
  std::unique_ptr<SndAudioFile> audio(new SndAudioFile(std::move(bytes), file, info));
  if (info.channels < 1 || info.samplerate < 1) return FrameworkError{"has no audio channels."};
  auto rate = ToRecogniserRate::make(info.samplerate);
  if (auto* error = std::get_if<FrameworkError>(&rate)) return std::move(*error);
  audio->rate_ = std::move(std::get<std::unique_ptr<ToRecogniserRate>>(rate));
  return audio;
}

SndAudioFile::SndAudioFile(std::unique_ptr<Bytes> bytes, SNDFILE* file, SF_INFO info)
    : bytes_(std::move(bytes)), file_(file), info_(info), channels_(static_cast<std::size_t>(info.channels), info.samplerate) {}

SndAudioFile::~SndAudioFile() {
  // Runs before the members are destroyed, so bytes_ is still there for any callback libsndfile
  // makes while closing.
  if (file_ != nullptr) sf_close(file_);
}

SNDFILE* SndAudioFile::reopen(SF_INFO& info) {
  if (file_ != nullptr) sf_close(file_);
  bytes_->position = 0;
  info = {};
  return file_ = sf_open_virtual(&virtualIo, SFM_READ, &info, bytes_.get());
}

std::optional<FrameworkError> SndAudioFile::rewind() {
  SF_INFO info{};
  if (reopen(info) == nullptr) {
    return FrameworkError{std::string("The audio file could not be read again: ") + sf_strerror(nullptr)};
  }
  info_ = info;
  position_ = 0;
  skipFrames_ = 0;
  pendingSilence_ = 0;
  ended_ = false;
  rate_->reset();
  channels_.reset();
  return std::nullopt;
}

std::optional<sf_count_t> SndAudioFile::skipDamage() {
  // libsndfile cannot go on once its decoder has lost its way, but a fresh
  // decoder seeks past the damage. Each skip in a row is twice as long.
  skipFrames_ = skipFrames_ == 0 ? kFirstSkip : skipFrames_ * 2;
  // From frame 10000 the first skip aims at 14096; if nothing decodes there, position_ is already
  // 14096 and the next aims at 22288.
  const sf_count_t target = position_ + skipFrames_;
  if (!info_.seekable || position_ >= info_.frames || target >= info_.frames) return std::nullopt;
  SF_INFO info{};
  if (reopen(info) == nullptr) return std::nullopt;
  if (sf_seek(file_, target, SEEK_SET) != target) return std::nullopt;
  return target;
}

Expected<bool> SndAudioFile::decode(std::vector<float>& out) {
  if (ended_) return false;
  const auto channels = static_cast<std::size_t>(info_.channels);
  // A block never resamples to more than kMaxBlockOutput samples, whatever
  // the ratio.
  const sf_count_t frames = std::min(kBlockFrames, static_cast<sf_count_t>(rate_->blockFor(kMaxBlockOutput)));
  block_.resize(static_cast<std::size_t>(frames) * channels);
  mono_.resize(static_cast<std::size_t>(frames));

  sf_count_t read = 0;
  while (file_ != nullptr && (read = sf_readf_float(file_, block_.data(), frames)) <= 0) {
    // The end, or damage before the end the header announced.
    const auto resumed = skipDamage();
    if (!resumed) {
      read = 0;
      break;
    }
    // The skipped stretch becomes silence once decoding resumes after it.
    pendingSilence_ += *resumed - position_;
    position_ = *resumed;
  }
  if (read > 0) {
    skipFrames_ = 0;
    const std::size_t count = static_cast<std::size_t>(read);
    std::fill(mono_.begin(), mono_.end(), 0.0f);
    // Paid out ahead of the new block so that the block keeps its time: 20000 owed frames go as
    // 8192, 8192 and 3616 when a block is 8192.
    for (; pendingSilence_ > 0; pendingSilence_ -= std::min(pendingSilence_, frames)) {
      if (auto error = rate_->convert(mono_.data(), static_cast<std::size_t>(std::min(pendingSilence_, frames)), false, out)) {
        return *error;
      }
    }
    position_ += read;
    channels_.mix(block_.data(), count, mono_.data());
    if (auto error = rate_->convert(mono_.data(), count, false, out)) return *error;
    return true;
  }
  ended_ = true;
  // Silence still owed is dropped, so audio that ends in damage is not padded. The last convert
  // may append samples although decode returns false, so a caller must take `out` after that call
  // too.
  pendingSilence_ = 0;
  if (auto error = rate_->convert(mono_.data(), 0, true, out)) return *error;
  return false;
}

}  // namespace speech::whisper_backend
