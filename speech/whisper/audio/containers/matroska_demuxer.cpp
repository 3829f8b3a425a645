// WebM and Matroska: EBML elements, each an ID and a size before its body.
// The reader walks them flat: the few elements whose bodies hold what it
// needs (the segment, tracks, clusters, block groups) are entered, all
// others skipped by their size. A recorder that streams (a browser's
// MediaRecorder handing out pieces as it records) leaves the sizes of the
// segment and its clusters unknown and writes no duration or cues; the walk
// needs neither, since a cluster that ends is simply followed by the next.
#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <string_view>

#include "demuxer.hpp"
#include "matroska_blocks.hpp"

namespace speech::whisper_backend {

namespace {

constexpr std::uint32_t kEbml = 0x1A45DFA3;
constexpr std::uint32_t kDocType = 0x4282;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kCodecPrivate = 0x63A2;
constexpr std::uint32_t kAudio = 0xE1;
constexpr std::uint32_t kSamplingFrequency = 0xB5;
constexpr std::uint32_t kChannels = 0x9F;
constexpr std::uint32_t kBitDepth = 0x6264;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint8_t kAudioTrackType = 2;

// No element this reader takes into memory is larger: an Opus packet is at
// most a few kilobytes, a block of PCM a second or so.
constexpr std::uint64_t kLargestRead = 16u << 20;
constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

struct Element {
  std::uint32_t id;
  std::uint64_t size;  // kUnknownSize when the writer left it open
  std::uint64_t body;  // where the body begins
  bool unknownSize() const { return size == kUnknownSize; }
};

enum class HeaderRead { Ok, End, Invalid };

// The element header at `at`: ID (1 to 4 bytes, its length marker kept)
// and size (1 to 8 bytes, its marker removed; all ones means unknown).
Expected<HeaderRead> readHeader(ByteSource& source, std::uint64_t at, Element& element) {
  std::array<std::uint8_t, 12> bytes{};
  auto read = source.read(at, bytes);
  if (auto* error = std::get_if<FrameworkError>(&read)) return std::move(*error);
  const std::size_t have = std::get<std::size_t>(read);
  if (have == 0) return HeaderRead::End;
  const auto idLength = vintLength(bytes[0]);
  if (idLength == 0 || idLength > 4) return HeaderRead::Invalid;
  if (have <= idLength) return HeaderRead::End;
  const auto sizeLength = vintLength(bytes[idLength]);
  if (sizeLength == 0) return HeaderRead::Invalid;
  if (have < idLength + sizeLength) return HeaderRead::End;
  element.id = 0;
  for (std::size_t i = 0; i < idLength; ++i) element.id = element.id << 8 | bytes[i];
  const auto size = readVint(std::span(bytes).subspan(idLength, sizeLength));
  element.size = size.allOnes ? kUnknownSize : size.value;
  element.body = at + idLength + sizeLength;
  return HeaderRead::Ok;
}

std::uint64_t unsignedOf(const std::vector<std::uint8_t>& body) {
  std::uint64_t value = 0;
  for (const auto byte : body) value = value << 8 | byte;
  return value;
}

double floatOf(const std::vector<std::uint8_t>& body) {
  const std::uint64_t bits = unsignedOf(body);
  if (body.size() == 4) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  if (body.size() == 8) return std::bit_cast<double>(bits);
  return 0;
}

struct TrackEntry {
  std::uint64_t number = 0;
  std::uint64_t type = 0;
  std::string codecId;
  std::vector<std::uint8_t> codecPrivate;
  double rate = 8000;  // Matroska's default
  std::uint64_t channels = 1;
  std::uint64_t bits = 0;
};

AudioTrack audioTrackOf(const TrackEntry& entry) {
  AudioTrack track;
  track.rate = entry.rate;
  track.channels = static_cast<int>(std::min<std::uint64_t>(entry.channels, 255));
  track.bits = static_cast<int>(std::min<std::uint64_t>(entry.bits, 64));
  const std::string_view id = entry.codecId;
  if (id == "A_OPUS") {
    track.codec = AudioCodec::Opus;
    track.codecName = "Opus";
    track.opusHead = entry.codecPrivate;
  } else if (id == "A_PCM/INT/LIT" || id == "A_PCM/INT/BIG" || id == "A_PCM/FLOAT/IEEE") {
    track.codec = id == "A_PCM/FLOAT/IEEE" ? AudioCodec::PcmFloat : AudioCodec::PcmInt;
    track.codecName = "PCM";
    track.bigEndian = id == "A_PCM/INT/BIG";
  } else if (id == "A_VORBIS") {
    track.codecName = "Vorbis";
  } else if (id.starts_with("A_AAC")) {
    track.codecName = "AAC";
  } else if (id == "A_FLAC") {
    track.codecName = "FLAC";
  } else if (id.starts_with("A_MPEG/")) {
    track.codecName = "MPEG audio";
  } else {
    track.codecName = entry.codecId.empty() ? "an unnamed codec" : entry.codecId;
  }
  return track;
}

class MatroskaDemuxer : public Demuxer {
 public:
  MatroskaDemuxer(ByteSource& source, std::string container) : source_(source), container_(std::move(container)) {}

  // Reads the tracks, up to the first cluster.
  std::optional<FrameworkError> start(std::uint64_t from) {
    std::vector<TrackEntry> entries;
    std::vector<std::uint8_t> body;
    for (std::uint64_t at = from;;) {
      Element e{};
      auto header = readHeader(source_, at, e);
      if (auto* error = std::get_if<FrameworkError>(&header)) return std::move(*error);
      if (std::get<HeaderRead>(header) != HeaderRead::Ok) break;
      if (e.id == kCluster) {
        firstCluster_ = at;
        break;
      }
      if (e.id == kSegment || e.id == kTracks || e.id == kAudio || e.id == kTrackEntry) {
        if (e.id == kTrackEntry) entries.emplace_back();
        at = e.body;
        continue;
      }
      if (e.unknownSize()) break;
      const bool field = !entries.empty() && (e.id == kTrackNumber || e.id == kTrackType || e.id == kCodecId ||
                                              e.id == kCodecPrivate || e.id == kSamplingFrequency ||
                                              e.id == kChannels || e.id == kBitDepth);
      if (field && e.size <= kLargestRead) {
        auto read = readExactly(source_, e.body, static_cast<std::size_t>(e.size), body);
        if (auto* error = std::get_if<FrameworkError>(&read)) return std::move(*error);
        if (!std::get<bool>(read)) break;
        TrackEntry& entry = entries.back();
        switch (e.id) {
          case kTrackNumber: entry.number = unsignedOf(body); break;
          case kTrackType: entry.type = unsignedOf(body); break;
          case kCodecId: entry.codecId.assign(body.begin(), body.end()); break;
          case kCodecPrivate: entry.codecPrivate = body; break;
          case kSamplingFrequency: entry.rate = floatOf(body); break;
          case kChannels: entry.channels = unsignedOf(body); break;
          case kBitDepth: entry.bits = unsignedOf(body); break;
        }
      }
      at = e.body + e.size;
    }
    for (const TrackEntry& entry : entries) {
      if (entry.type == kAudioTrackType || entry.codecId.starts_with("A_")) {
        track_ = audioTrackOf(entry);
        trackNumber_ = entry.number;
        break;
      }
    }
    rewind();
    return std::nullopt;
  }

  std::string containerName() const override { return container_; }
  const std::optional<AudioTrack>& track() const override { return track_; }

  void rewind() override {
    at_ = firstCluster_;
    frames_.clear();
  }

  Expected<bool> next(std::vector<std::uint8_t>& packet) override {
    while (frames_.empty()) {
      if (!track_ || at_ == 0) return false;
      Element e{};
      auto header = readHeader(source_, at_, e);
      if (auto* error = std::get_if<FrameworkError>(&header)) return std::move(*error);
      const auto read = std::get<HeaderRead>(header);
      if (read == HeaderRead::End) return false;
      if (read == HeaderRead::Invalid || (e.unknownSize() && e.id != kSegment && e.id != kCluster)) {
        // Damage: go on where the elements make sense again, if they do.
        auto found = resume(at_ + 1);
        if (auto* error = std::get_if<FrameworkError>(&found)) return std::move(*error);
        at_ = std::get<std::uint64_t>(found);
        continue;
      }
      if (e.id == kSegment || e.id == kCluster || e.id == kBlockGroup) {
        at_ = e.body;
        continue;
      }
      if ((e.id == kSimpleBlock || e.id == kBlock) && e.size <= kLargestRead) {
        auto whole = readExactly(source_, e.body, static_cast<std::size_t>(e.size), block_);
        if (auto* error = std::get_if<FrameworkError>(&whole)) return std::move(*error);
        if (!std::get<bool>(whole)) return false;  // cut short
        if (const auto frames = blockFrames(block_); frames && frames->track == trackNumber_) {
          for (const auto& frame : frames->frames) frames_.emplace_back(frame.begin(), frame.end());
        }
      }
      at_ = e.body + e.size;
    }
    packet = std::move(frames_.front());
    frames_.pop_front();
    return true;
  }

 private:
  // Where reading can go on after damage at or after `from`: the next
  // cluster, or the next block of this track that is followed by another
  // element where its size says it ends (a byte that merely looks like a
  // block's ID is seldom followed so); 0 when nothing follows.
  Expected<std::uint64_t> resume(std::uint64_t from) {
    std::vector<std::uint8_t> chunk(1 << 16);
    for (std::uint64_t at = from; at < source_.size(); at += chunk.size() - 16) {
      auto read = source_.read(at, chunk);
      if (auto* error = std::get_if<FrameworkError>(&read)) return std::move(*error);
      const auto have = std::get<std::size_t>(read);
      for (std::size_t i = 0; i < have; ++i) {
        if (chunk[i] != 0x1F && chunk[i] != kSimpleBlock) continue;
        auto fits = resumesAt(at + i);
        if (auto* error = std::get_if<FrameworkError>(&fits)) return std::move(*error);
        if (std::get<bool>(fits)) return at + i;
      }
      if (have < chunk.size()) break;
    }
    return std::uint64_t{0};
  }

  Expected<bool> resumesAt(std::uint64_t at) {
    Element e{};
    auto header = readHeader(source_, at, e);
    if (auto* error = std::get_if<FrameworkError>(&header)) return std::move(*error);
    if (std::get<HeaderRead>(header) != HeaderRead::Ok) return false;
    if (e.id == kCluster) return true;
    if (e.id != kSimpleBlock || e.unknownSize() || e.size > kLargestRead) return false;
    std::vector<std::uint8_t> start;
    auto read = readExactly(source_, e.body, 1, start);
    if (auto* error = std::get_if<FrameworkError>(&read)) return std::move(*error);
    if (!std::get<bool>(read) || vintLength(start[0]) != 1 || (start[0] & 0x7F) != trackNumber_) return false;
    if (e.body + e.size == source_.size()) return true;
    Element after{};
    auto following = readHeader(source_, e.body + e.size, after);
    if (auto* error = std::get_if<FrameworkError>(&following)) return std::move(*error);
    return std::get<HeaderRead>(following) == HeaderRead::Ok &&
           (after.id == kSimpleBlock || after.id == kBlockGroup || after.id == kCluster);
  }

  ByteSource& source_;
  const std::string container_;
  std::optional<AudioTrack> track_;
  std::uint64_t trackNumber_ = 0;
  std::uint64_t firstCluster_ = 0;  // 0: the file holds no cluster
  std::uint64_t at_ = 0;
  std::vector<std::uint8_t> block_;
  std::deque<std::vector<std::uint8_t>> frames_;  // of the last block, still to hand out
};

}  // namespace

Expected<std::unique_ptr<Demuxer>> openMatroska(ByteSource& source) {
  Element ebml{};
  auto header = readHeader(source, 0, ebml);
  if (auto* error = std::get_if<FrameworkError>(&header)) return std::move(*error);
  if (std::get<HeaderRead>(header) != HeaderRead::Ok || ebml.id != kEbml) return std::unique_ptr<Demuxer>();
  if (ebml.unknownSize() || ebml.size > 4096) return FrameworkError{"its EBML header is damaged"};
  // The document type names the container.
  std::string docType;
  std::vector<std::uint8_t> body;
  for (std::uint64_t at = ebml.body; at < ebml.body + ebml.size;) {
    Element e{};
    auto read = readHeader(source, at, e);
    if (auto* error = std::get_if<FrameworkError>(&read)) return std::move(*error);
    if (std::get<HeaderRead>(read) != HeaderRead::Ok || e.unknownSize() || e.size > 64) break;
    if (e.id == kDocType) {
      auto whole = readExactly(source, e.body, static_cast<std::size_t>(e.size), body);
      if (auto* error = std::get_if<FrameworkError>(&whole)) return std::move(*error);
      docType.assign(body.begin(), body.end());
    }
    at = e.body + e.size;
  }
  auto demuxer = std::make_unique<MatroskaDemuxer>(source, docType == "webm" ? "WebM" : "Matroska");
  if (auto error = demuxer->start(ebml.body + ebml.size)) return std::move(*error);
  return std::unique_ptr<Demuxer>(std::move(demuxer));
}

}  // namespace speech::whisper_backend
