// MP4 (ISO base media files): boxes, each a size and a type before its
// body. The movie box describes the tracks; the samples (packets) of a
// track are listed either in its sample tables or, in a fragmented file as
// a browser's MediaRecorder writes it, in movie fragments that follow, each
// a fragment box listing samples of the media data after it. Both are read
// a packet at a time, from the tables and fragments as they lie in the
// file, so that nothing grows with the number of samples.
#include <algorithm>
#include <bit>

#include "demuxer.hpp"

namespace speech::whisper_backend {

namespace {

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return std::uint32_t{static_cast<std::uint8_t>(s[0])} << 24 | std::uint32_t{static_cast<std::uint8_t>(s[1])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(s[2])} << 8 | std::uint32_t{static_cast<std::uint8_t>(s[3])};
}

constexpr std::uint64_t kLargestPacket = 16u << 20;

struct Box {
  std::uint32_t type;
  std::uint64_t start;
  std::uint64_t body;
  std::uint64_t end;  // at most the end of what holds it
};

// Big-endian reads of the few bytes each field is; false past the end.
class Fields {
 public:
  explicit Fields(ByteSource& source) : source_(source) {}

  Expected<bool> load(std::uint64_t at, std::size_t count) { return readExactly(source_, at, count, bytes_); }
  std::uint64_t number(std::size_t at, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[at + i];
    return value;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  ByteSource& source_;
  std::vector<std::uint8_t> bytes_;
};

// The box at `at` within [.., limit); none at the end or where no box fits.
Expected<std::optional<Box>> readBox(ByteSource& source, std::uint64_t at, std::uint64_t limit) {
  if (at + 8 > limit) return std::optional<Box>();
  Fields f(source);
  auto loaded = f.load(at, at + 16 <= limit ? 16 : 8);
  if (auto* error = std::get_if<FrameworkError>(&loaded)) return std::move(*error);
  if (!std::get<bool>(loaded)) return std::optional<Box>();
  std::uint64_t size = f.number(0, 4);
  std::uint64_t header = 8;
  if (size == 1) {
    if (f.bytes().size() < 16) return std::optional<Box>();
    size = f.number(8, 8);
    header = 16;
  } else if (size == 0) {
    size = limit - at;  // to the end
  }
  if (size < header) return std::optional<Box>();
  return std::optional<Box>(Box{static_cast<std::uint32_t>(f.number(4, 4)), at, at + header, at + std::min(size, limit - at)});
}

// The first box of `type` within [from, limit).
Expected<std::optional<Box>> findBox(ByteSource& source, std::uint64_t from, std::uint64_t limit, std::uint32_t type) {
  for (std::uint64_t at = from;;) {
    auto box = readBox(source, at, limit);
    if (auto* error = std::get_if<FrameworkError>(&box)) return std::move(*error);
    auto& found = std::get<std::optional<Box>>(box);
    if (!found || found->type == type) return found;
    at = found->end;
  }
}

std::string codecNameOf(std::uint32_t entry) {
  switch (entry) {
    case fourcc("mp4a"): return "AAC";
    case fourcc("alac"): return "ALAC";
    case fourcc("fLaC"): return "FLAC";
    case fourcc("ac-3"): return "AC-3";
    case fourcc("ec-3"): return "E-AC-3";
    case fourcc("ipcm"): case fourcc("fpcm"): case fourcc("lpcm"): case fourcc("sowt"): case fourcc("twos"):
      return "PCM";
    default: {
      std::string name;
      for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>(entry >> shift & 0xFF);
        name += c >= 0x20 && c < 0x7F ? c : '?';
      }
      return "\"" + name + "\"";
    }
  }
}

// An Opus sample entry's description box ("dOps": the identification
// header's fields, big-endian, without its magic) as the header itself.
std::vector<std::uint8_t> opusHeadOf(const std::vector<std::uint8_t>& dops) {
  if (dops.size() < 11 || dops[0] != 0) return {};
  std::vector<std::uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, dops[1]};
  head.insert(head.end(), {dops[3], dops[2]});                    // pre-skip
  head.insert(head.end(), {dops[7], dops[6], dops[5], dops[4]});  // input rate
  head.insert(head.end(), {dops[9], dops[8]});                    // output gain
  head.push_back(dops[10]);                                       // mapping family
  head.insert(head.end(), dops.begin() + 11, dops.end());         // its table, if any
  return head;
}

// One track's sample tables, read an entry at a time.
struct SampleTables {
  std::uint64_t count = 0;      // samples
  std::uint32_t fixedSize = 0;  // all samples of one size, or 0: see sizes
  std::uint64_t sizes = 0;      // where the table of sizes begins
  std::uint64_t chunks = 0;     // the chunk offsets: where, how many, 4 or 8 bytes each
  std::uint64_t chunkCount = 0;
  std::size_t chunkWidth = 4;
  std::uint64_t runs = 0;  // samples per chunk: (first chunk, samples) from a chunk on
  std::uint64_t runCount = 0;
};

struct Mp4Track {
  std::uint32_t id = 0;
  bool sound = false;
  std::uint32_t entry = 0;  // the sample entry's type
  AudioTrack audio;
  SampleTables tables;
  std::uint32_t defaultSize = 0;  // from the movie's fragment defaults
};

class Mp4Demuxer : public Demuxer {
 public:
  explicit Mp4Demuxer(ByteSource& source) : source_(source), fields_(source) {}

  std::optional<FrameworkError> start() {
    auto moov = findBox(source_, 0, source_.size(), fourcc("moov"));
    if (auto* error = std::get_if<FrameworkError>(&moov)) return std::move(*error);
    const auto& movie = std::get<std::optional<Box>>(moov);
    if (!movie) return FrameworkError{"it holds no movie box (\"moov\"), which describes its tracks"};
    std::vector<Mp4Track> tracks;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> defaults;  // track, default sample size
    for (std::uint64_t at = movie->body;;) {
      auto box = readBox(source_, at, movie->end);
      if (auto* error = std::get_if<FrameworkError>(&box)) return std::move(*error);
      const auto& b = std::get<std::optional<Box>>(box);
      if (!b) break;
      if (b->type == fourcc("trak")) {
        Mp4Track track;
        if (auto error = readTrack(*b, track)) return error;
        tracks.push_back(std::move(track));
      } else if (b->type == fourcc("mvex")) {
        if (auto error = readDefaults(*b, defaults)) return error;
      }
      at = b->end;
    }
    for (Mp4Track& track : tracks) {
      if (!track.sound) continue;
      for (const auto& [id, size] : defaults) {
        if (id == track.id) track.defaultSize = size;
      }
      track_ = track.audio;
      chosen_ = std::move(track);
      break;
    }
    fragmentsFrom_ = movie->end;
    rewind();
    return std::nullopt;
  }

  std::string containerName() const override { return "MP4"; }
  const std::optional<AudioTrack>& track() const override { return track_; }

  void rewind() override {
    handedOut_ = 0;
    sample_ = 0;
    chunk_ = 0;
    inChunk_ = 0;
    chunkOffset_ = 0;
    run_ = 0;
    scan_ = fragmentsFrom_;
    fragment_ = {};
  }

  Expected<bool> next(std::vector<std::uint8_t>& packet) override {
    // The tables may point many samples at the same bytes: a file hands out
    // no more packets than it has bytes, so that its reading ends in time.
    if (!track_ || handedOut_ >= source_.size()) return false;
    ++handedOut_;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    auto found = sample_ < chosen_.tables.count ? fromTables(offset, size) : fromFragments(offset, size);
    if (auto* error = std::get_if<FrameworkError>(&found)) return std::move(*error);
    if (!std::get<bool>(found) || size > kLargestPacket) return false;
    auto read = readExactly(source_, offset, static_cast<std::size_t>(size), packet);
    if (auto* error = std::get_if<FrameworkError>(&read)) return std::move(*error);
    return std::get<bool>(read);  // a file cut short ends at its last whole packet
  }

 private:
  // The fields at `at`, or false at the end.
  Expected<bool> load(std::uint64_t at, std::size_t count) { return fields_.load(at, count); }
  std::uint64_t field(std::size_t at, std::size_t width) const { return fields_.number(at, width); }

  // Track header, media header and handler, the sample description and
  // sample tables of one "trak" box.
  std::optional<FrameworkError> readTrack(const Box& trak, Mp4Track& track) {
    std::uint32_t timescale = 0;
    std::optional<FrameworkError> failure;
    // Walks the boxes below `box` that lead to the ones read.
    const auto walk = [&](const auto& self, const Box& box) -> void {
      for (std::uint64_t at = box.body; !failure;) {
        auto next = readBox(source_, at, box.end);
        if (auto* error = std::get_if<FrameworkError>(&next)) {
          failure = std::move(*error);
          return;
        }
        const auto& b = std::get<std::optional<Box>>(next);
        if (!b) return;
        at = b->end;
        const std::uint64_t length = b->end - b->body;
        if (b->type == fourcc("mdia") || b->type == fourcc("minf") || b->type == fourcc("stbl")) {
          self(self, *b);
          continue;
        }
        auto loaded = load(b->body, static_cast<std::size_t>(std::min<std::uint64_t>(length, 64)));
        if (auto* error = std::get_if<FrameworkError>(&loaded)) {
          failure = std::move(*error);
          return;
        }
        const auto& bytes = fields_.bytes();
        const bool version1 = !bytes.empty() && bytes[0] == 1;
        switch (b->type) {
          case fourcc("tkhd"):
            if (bytes.size() >= (version1 ? 24u : 16u)) track.id = static_cast<std::uint32_t>(field(version1 ? 20 : 12, 4));
            break;
          case fourcc("mdhd"):
            if (bytes.size() >= (version1 ? 24u : 16u)) timescale = static_cast<std::uint32_t>(field(version1 ? 20 : 12, 4));
            break;
          case fourcc("hdlr"):
            track.sound = bytes.size() >= 12 && field(8, 4) == fourcc("soun");
            break;
          case fourcc("stsd"):
            failure = readDescription(*b, track);
            break;
          case fourcc("stsz"):
            if (bytes.size() >= 12) {
              track.tables.fixedSize = static_cast<std::uint32_t>(field(4, 4));
              track.tables.count = field(8, 4);
              track.tables.sizes = b->body + 12;
              if (track.tables.fixedSize == 0) track.tables.count = std::min(track.tables.count, (length - 12) / 4);
            }
            break;
          case fourcc("stsc"):
            if (bytes.size() >= 8) {
              track.tables.runs = b->body + 8;
              track.tables.runCount = std::min(field(4, 4), (length - 8) / 12);
            }
            break;
          case fourcc("stco"): case fourcc("co64"):
            if (bytes.size() >= 8) {
              track.tables.chunkWidth = b->type == fourcc("co64") ? 8 : 4;
              track.tables.chunks = b->body + 8;
              track.tables.chunkCount = std::min(field(4, 4), (length - 8) / track.tables.chunkWidth);
            }
            break;
        }
      }
    };
    walk(walk, trak);
    if (failure) return failure;
    if (track.audio.rate == 0) track.audio.rate = timescale;
    if (track.tables.runCount == 0 || track.tables.chunkCount == 0) track.tables.count = 0;
    return std::nullopt;
  }

  // The first sample entry: an audio sample entry's channels and rate, and
  // for Opus its description box.
  std::optional<FrameworkError> readDescription(const Box& stsd, Mp4Track& track) {
    auto entry = readBox(source_, stsd.body + 8, stsd.end);
    if (auto* error = std::get_if<FrameworkError>(&entry)) return std::move(*error);
    const auto& e = std::get<std::optional<Box>>(entry);
    if (!e) return std::nullopt;
    track.entry = e->type;
    AudioTrack& audio = track.audio;
    audio.codecName = codecNameOf(e->type);
    // 6 reserved, a reference index, 8 reserved, then channels, sample
    // size, 4 more and the rate as 16.16; the entry's own boxes follow.
    auto loaded = load(e->body, 28);
    if (auto* error = std::get_if<FrameworkError>(&loaded)) return std::move(*error);
    if (!std::get<bool>(loaded)) return std::nullopt;
    audio.channels = static_cast<int>(field(16, 2));
    audio.bits = static_cast<int>(field(18, 2));
    audio.rate = static_cast<double>(field(24, 4) >> 16);
    if (e->type != fourcc("Opus")) return std::nullopt;
    auto dops = findBox(source_, e->body + 28, e->end, fourcc("dOps"));
    if (auto* error = std::get_if<FrameworkError>(&dops)) return std::move(*error);
    const auto& d = std::get<std::optional<Box>>(dops);
    if (!d || d->end - d->body > 255 + 11) return std::nullopt;
    std::vector<std::uint8_t> body;
    auto read = readExactly(source_, d->body, static_cast<std::size_t>(d->end - d->body), body);
    if (auto* error = std::get_if<FrameworkError>(&read)) return std::move(*error);
    audio.codec = AudioCodec::Opus;
    audio.opusHead = opusHeadOf(body);
    return std::nullopt;
  }

  // The movie's defaults for fragments ("trex" in "mvex"): each track's
  // default sample size.
  std::optional<FrameworkError> readDefaults(const Box& mvex, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
    for (std::uint64_t at = mvex.body;;) {
      auto box = findBox(source_, at, mvex.end, fourcc("trex"));
      if (auto* error = std::get_if<FrameworkError>(&box)) return std::move(*error);
      const auto& b = std::get<std::optional<Box>>(box);
      if (!b) return std::nullopt;
      auto loaded = load(b->body, 24);
      if (auto* error = std::get_if<FrameworkError>(&loaded)) return std::move(*error);
      if (std::get<bool>(loaded)) out.emplace_back(static_cast<std::uint32_t>(field(4, 4)), static_cast<std::uint32_t>(field(16, 4)));
      at = b->end;
    }
  }

  // The next sample as the sample tables list it: chunks in order, each
  // holding the samples its run says, one after another.
  Expected<bool> fromTables(std::uint64_t& offset, std::uint64_t& size) {
    const SampleTables& t = chosen_.tables;
    while (true) {
      if (chunk_ >= t.chunkCount) return false;
      // The run of chunks this one belongs to: the last whose first chunk
      // (counted from 1) is at most this one's number.
      while (run_ + 1 < t.runCount) {
        auto loaded = load(t.runs + (run_ + 1) * 12, 4);
        if (auto* error = std::get_if<FrameworkError>(&loaded)) return std::move(*error);
        if (!std::get<bool>(loaded) || field(0, 4) > chunk_ + 1) break;
        ++run_;
      }
      auto loaded = load(t.runs + run_ * 12 + 4, 4);
      if (auto* error = std::get_if<FrameworkError>(&loaded)) return std::move(*error);
      if (!std::get<bool>(loaded)) return false;
      const std::uint64_t perChunk = field(0, 4);
      if (inChunk_ < perChunk) break;
      ++chunk_;
      inChunk_ = 0;
      chunkOffset_ = 0;
    }
    if (inChunk_ == 0) {
      auto loaded = load(t.chunks + chunk_ * t.chunkWidth, t.chunkWidth);
      if (auto* error = std::get_if<FrameworkError>(&loaded)) return std::move(*error);
      if (!std::get<bool>(loaded)) return false;
      chunkOffset_ = field(0, t.chunkWidth);
    }
    size = t.fixedSize;
    if (size == 0) {
      auto loaded = load(t.sizes + sample_ * 4, 4);
      if (auto* error = std::get_if<FrameworkError>(&loaded)) return std::move(*error);
      if (!std::get<bool>(loaded)) return false;
      size = field(0, 4);
    }
    offset = chunkOffset_;
    chunkOffset_ += size;
    ++inChunk_;
    ++sample_;
    return true;
  }

  // Where the fragments stand: the fragment box being read, the chosen
  // track's fragment in it and the run of samples being handed out.
  struct FragmentState {
    std::uint64_t moof = 0, moofEnd = 0;  // moofEnd 0: between fragments
    std::uint64_t nextTraf = 0;
    std::uint64_t trafEnd = 0;            // 0: between track fragments
    std::uint64_t base = 0, cursor = 0;   // data offsets
    std::uint32_t defaultSize = 0;
    std::uint64_t nextTrun = 0;
    std::uint64_t record = 0, remaining = 0;  // the run's next sample record, and how many are left
    std::size_t recordLength = 0;
    std::uint32_t trunFlags = 0;
  };

  Expected<bool> fromFragments(std::uint64_t& offset, std::uint64_t& size) {
    FragmentState& f = fragment_;
    while (true) {
      if (f.remaining > 0) {
        size = f.defaultSize;
        if (f.recordLength > 0) {
          auto loaded = load(f.record, f.recordLength);
          if (auto* error = std::get_if<FrameworkError>(&loaded)) return std::move(*error);
          if (!std::get<bool>(loaded)) return false;
          if (f.trunFlags & 0x200u) size = field((f.trunFlags & 0x100u) ? 4 : 0, 4);
        }
        f.record += f.recordLength;
        --f.remaining;
        offset = f.cursor;
        f.cursor += size;
        return true;
      }
      if (f.trafEnd != 0) {
        auto trun = findBox(source_, f.nextTrun, f.trafEnd, fourcc("trun"));
        if (auto* error = std::get_if<FrameworkError>(&trun)) return std::move(*error);
        const auto& t = std::get<std::optional<Box>>(trun);
        if (!t) {
          f.trafEnd = 0;
          continue;
        }
        f.nextTrun = t->end;
        auto loaded = load(t->body, 12);
        if (auto* error = std::get_if<FrameworkError>(&loaded)) return std::move(*error);
        if (!std::get<bool>(loaded)) return false;
        f.trunFlags = static_cast<std::uint32_t>(field(0, 4) & 0xFFFFFF);
        f.remaining = field(4, 4);
        std::uint64_t at = t->body + 8;
        if (f.trunFlags & 0x1u) {
          f.cursor = f.base + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(field(8, 4))));
          at += 4;
        }
        if (f.trunFlags & 0x4u) at += 4;  // the first sample's flags
        f.record = at;
        // A sample record: its duration, size, flags and composition
        // offset, each there when the run's flags say so. A run lists no
        // more samples than its box holds records for, or, without records,
        // than the file holds samples of the default size.
        f.recordLength = 4 * static_cast<std::size_t>(std::popcount(f.trunFlags & 0xF00u));
        const std::uint64_t most = f.recordLength > 0 ? (t->end - std::min(at, t->end)) / f.recordLength
                                   : f.defaultSize > 0 ? source_.size() / f.defaultSize
                                                       : 0;
        f.remaining = std::min(f.remaining, most);
        continue;
      }
      if (f.moofEnd != 0) {
        auto traf = findBox(source_, f.nextTraf, f.moofEnd, fourcc("traf"));
        if (auto* error = std::get_if<FrameworkError>(&traf)) return std::move(*error);
        const auto& t = std::get<std::optional<Box>>(traf);
        if (!t) {
          f.moofEnd = 0;
          continue;
        }
        f.nextTraf = t->end;
        if (auto error = startTrackFragment(*t)) return std::move(*error);
        continue;
      }
      auto box = readBox(source_, scan_, source_.size());
      if (auto* error = std::get_if<FrameworkError>(&box)) return std::move(*error);
      const auto& b = std::get<std::optional<Box>>(box);
      if (!b) return false;
      scan_ = b->end;
      if (b->type == fourcc("moof")) {
        f.moof = b->start;
        f.moofEnd = b->end;
        f.nextTraf = b->body;
        f.cursor = f.moof;  // a fragment's data is counted from its box unless it says otherwise
      }
    }
  }

  // A track fragment's header: its track, where its data is counted from,
  // its default sample size. Another track's fragment is passed over.
  std::optional<FrameworkError> startTrackFragment(const Box& traf) {
    FragmentState& f = fragment_;
    auto header = findBox(source_, traf.body, traf.end, fourcc("tfhd"));
    if (auto* error = std::get_if<FrameworkError>(&header)) return std::move(*error);
    const auto& h = std::get<std::optional<Box>>(header);
    if (!h) return std::nullopt;
    auto loaded = load(h->body, static_cast<std::size_t>(std::min<std::uint64_t>(h->end - h->body, 40)));
    if (auto* error = std::get_if<FrameworkError>(&loaded)) return std::move(*error);
    if (fields_.bytes().size() < 8 || field(4, 4) != chosen_.id) return std::nullopt;
    const auto flags = static_cast<std::uint32_t>(field(0, 4) & 0xFFFFFF);
    std::size_t at = 8;
    const auto take = [&](std::size_t width) {
      const std::uint64_t value = at + width <= fields_.bytes().size() ? field(at, width) : 0;
      at += width;
      return value;
    };
    // Without an offset of its own, a track fragment's data follows the
    // previous one's, or begins at its fragment box when it says so.
    if (flags & 0x1u) f.cursor = take(8);
    else if (flags & 0x20000u) f.cursor = f.moof;
    f.base = f.cursor;
    if (flags & 0x2u) take(4);  // sample description
    if (flags & 0x8u) take(4);  // default duration
    f.defaultSize = (flags & 0x10u) ? static_cast<std::uint32_t>(take(4)) : chosen_.defaultSize;
    f.trafEnd = traf.end;
    f.nextTrun = traf.body;
    return std::nullopt;
  }

  ByteSource& source_;
  Fields fields_;
  std::optional<AudioTrack> track_;
  Mp4Track chosen_;
  std::uint64_t fragmentsFrom_ = 0;
  std::uint64_t handedOut_ = 0;  // packets since the start
  // Reading from the sample tables: the sample, its chunk, its place in it.
  std::uint64_t sample_ = 0, chunk_ = 0, inChunk_ = 0, chunkOffset_ = 0, run_ = 0;
  // Reading fragments: the next top-level box to look at.
  std::uint64_t scan_ = 0;
  FragmentState fragment_;
};

}  // namespace

Expected<std::unique_ptr<Demuxer>> openMp4(ByteSource& source) {
  auto first = readBox(source, 0, source.size());
  if (auto* error = std::get_if<FrameworkError>(&first)) return std::move(*error);
  const auto& box = std::get<std::optional<Box>>(first);
  if (!box || box->type != fourcc("ftyp")) return std::unique_ptr<Demuxer>();
  auto demuxer = std::make_unique<Mp4Demuxer>(source);
  if (auto error = demuxer->start()) return std::move(*error);
  return std::unique_ptr<Demuxer>(std::move(demuxer));
}

}  // namespace speech::whisper_backend
