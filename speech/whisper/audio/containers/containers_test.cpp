/*
 * Builds small WebM, Matroska, MP4, WAV and other files byte by byte and checks what the readers
 * make of them. Helpers nest elements or boxes from the inside out, so that sizes follow from the
 * bodies. The demuxer tests put the result in a MemorySource, pass it through open() and compare
 * the list from packets() with the frames put in, in some cases again after a rewind. The
 * remaining tests hand bytes straight to the block, WAV size and format functions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio_formats.hpp"
#include "demuxer.hpp"
#include "matroska_blocks.hpp"
#include "wav_sizes.hpp"

namespace speech::whisper_backend {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Keeps zero bytes inside a literal, where the conversion to std::string above would stop at the
// first one.
Bytes text(const char* s, std::size_t length) { return Bytes(s, s + length); }

// Bytes of `value` above `width` are dropped, and a width past 8 would shift by 64 bits or more,
// which is undefined. bigEndian(300, 2) gives 1, 44.
Bytes bigEndian(std::uint64_t value, std::size_t width) {
  Bytes out(width);
  for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

// Matroska IDs carry their own length marker, so they are written as they stand without leading
// zero bytes: 0xA3 takes one byte, 0x4282 two. A zero byte after a higher non-zero one is kept.
Bytes idBytes(std::uint32_t id) {
  Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if ((id >> shift) != 0) out.push_back(static_cast<std::uint8_t>(id >> shift));
  }
  return out;
}

// EBML: an element of `id` with its size as an 8-byte integer; one whose
// size is left unknown, as a recorder that streams writes it.
Bytes element(std::uint32_t id, const Bytes& body) { return idBytes(id) + Bytes{0x01} + bigEndian(body.size(), 7) + body; }
// 0xFF is a one-byte integer with all seven value bits set, which means an unknown size and not
// 127.
Bytes openElement(std::uint32_t id) { return idBytes(id) + Bytes{0xFF}; }

// After the version and the channels come little-endian fields: 0x38, 0x01 is a pre-skip of 312
// samples and 0x80, 0xBB, 0, 0 a rate of 48000. Gain and mapping family are zero.
Bytes opusHead(int channels) {
  return text("OpusHead") + Bytes{1, static_cast<std::uint8_t>(channels), 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
}

// The track number is a one-byte integer with its marker in the top bit, so this suits only small
// numbers. The time is 0, and flags of 0x80 leave the lacing bits clear: the rest is one frame.
Bytes simpleBlock(std::uint8_t track, const Bytes& frame) { return element(0xA3, Bytes{static_cast<std::uint8_t>(0x80 | track), 0, 0, 0x80} + frame); }

// A streamed WebM file as a browser's recorder writes it: segment and
// clusters of unknown size, a video track before the audio track.
Bytes streamedWebm(const std::vector<Bytes>& clusters) {
  const Bytes header = element(0x1A45DFA3, element(0x4282, text("webm")));
  const Bytes video = element(0xAE, element(0xD7, {1}) + element(0x83, {1}) + element(0x86, text("V_VP8")));
  const Bytes audio = element(0xAE, element(0xD7, {2}) + element(0x83, {2}) + element(0x86, text("A_OPUS")) +
                                        element(0x63A2, opusHead(1)) + element(0xE1, element(0x9F, {1})));
  Bytes file = header + openElement(0x18538067) + element(0x1549A966, element(0x2AD7B1, {0x0F, 0x42, 0x40})) +
               element(0x1654AE6B, video + audio);
  // With no size to go by, a cluster ends only where the next one starts or the file does.
  for (const Bytes& cluster : clusters) file = file + openElement(0x1F43B675) + element(0xE7, {0}) + cluster;
  return file;
}

// Should next() return an error, std::get throws and the test fails, so a read error is not
// mistaken for the end of the track.
std::vector<Bytes> packets(Demuxer& demuxer) {
  std::vector<Bytes> out;
  Bytes packet;
  while (std::get<bool>(demuxer.next(packet))) out.push_back(packet);
  return out;
}

// Only an error fails here. A null pointer, meaning that the bytes are not this container, is
// passed on for the caller to check.
std::unique_ptr<Demuxer> open(Expected<std::unique_ptr<Demuxer>> (*opener)(ByteSource&), ByteSource& source) {
  auto opened = opener(source);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Demuxer>>(opened)) << std::get<FrameworkError>(opened).description;
  return std::move(std::get<std::unique_ptr<Demuxer>>(opened));
}

TEST(MatroskaBlocks, EveryLacingGivesItsFrames) {
  const Bytes header{0x82, 0x00, 0x00};  // track 2, time 0
  struct Case {
    const char* name;
    std::uint8_t flags;
    Bytes lacing;
    Bytes frames;
    std::vector<std::size_t> sizes;
  };
  const Bytes nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
  Bytes long300(300, 7);
  // Bits 1 and 2 of the flags choose the lacing: 0x82 gives 1 (Xiph), 0x84 gives 2 (fixed), 0x86
  // gives 3 (EBML). The first lacing byte is the frame count less one, and with Xiph and EBML the
  // last frame has no size of its own: after 2 and 3 of nine bytes it takes 4. A Xiph size goes on
  // after each 255, so 255, 45 is 300. In the EBML case 0xC0 holds 64, and 64 - 63 = 1 makes the
  // second size 3.
  const Case cases[] = {
      {"none", 0x80, {}, nine, {9}},
      {"Xiph", 0x82, {2, 2, 3}, nine, {2, 3, 4}},
      {"Xiph, a size past 255", 0x82, {1, 255, 45}, long300 + Bytes{1, 2}, {300, 2}},
      {"fixed", 0x84, {2}, nine, {3, 3, 3}},
      {"EBML", 0x86, {2, 0x82, 0xC0}, nine, {2, 3, 4}},  // 2, then +1 (biased by 63)
  };
  for (const Case& c : cases) {
    const Bytes block = header + Bytes{c.flags} + c.lacing + c.frames;
    const auto frames = blockFrames(block);
    ASSERT_TRUE(frames) << c.name;
    EXPECT_EQ(frames->track, 2u) << c.name;
    std::vector<std::size_t> sizes;
    for (const auto& frame : frames->frames) sizes.push_back(frame.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
  // Sizes that run past the block, or a fixed lacing that does not divide it.
  for (const Bytes& damaged : {header + Bytes{0x82, 1, 200} + nine, header + Bytes{0x84, 1} + nine, header,
                               Bytes{0x00, 0, 0, 0}}) {
    // In turn: a first frame of 200 bytes where nine are left, nine bytes for two equal frames, a
    // block that ends before its flags, and a first byte of 0, which starts no track number.
    EXPECT_FALSE(blockFrames(damaged));
  }
}

TEST(MatroskaDemuxer, AStreamedRecordingGivesItsAudioPacketsInOrderAndAgainAfterARewind) {
  // The block of track 1 must be left out. The last packet comes in a Block (0xA1) inside a
  // BlockGroup (0xA0) instead of a SimpleBlock, so both forms are read.
  const Bytes file = streamedWebm({simpleBlock(2, {1, 1}) + simpleBlock(1, {9, 9, 9}) + simpleBlock(2, {2}),
                                   simpleBlock(2, {3, 3, 3}) + element(0xA0, element(0xA1, Bytes{0x82, 0, 0, 0, 4}))});
  MemorySource source(file);
  auto demuxer = open(openMatroska, source);
  ASSERT_TRUE(demuxer && demuxer->track());
  EXPECT_EQ(demuxer->containerName(), "WebM");
  EXPECT_EQ(demuxer->track()->codec, AudioCodec::Opus);
  EXPECT_EQ(demuxer->track()->opusHead, opusHead(1));
  const std::vector<Bytes> expected{{1, 1}, {2}, {3, 3, 3}, {4}};
  EXPECT_EQ(packets(*demuxer), expected);
  demuxer->rewind();
  EXPECT_EQ(packets(*demuxer), expected);
}

TEST(MatroskaDemuxer, DamageIsSkippedAndACutShortFileEndsAtItsLastWholePacket) {
  const Bytes clusters = simpleBlock(2, {1}) + simpleBlock(2, {2});
  // A zero byte starts no element ID, so the reader has to search past the 40 of them. Packets 3
  // and 4 show that it picks up again within the same cluster and does not wait for the next.
  Bytes damaged = streamedWebm({clusters + Bytes(40, 0x00) + simpleBlock(2, {3}) + simpleBlock(2, {4}), simpleBlock(2, {5})});
  MemorySource source(damaged);
  EXPECT_EQ(packets(*open(openMatroska, source)), (std::vector<Bytes>{{1}, {2}, {3}, {4}, {5}}));

  Bytes cut = streamedWebm({clusters + simpleBlock(2, {3, 3, 3, 3})});
  // Two of the last frame's four bytes are gone while its block still declares the full size. The
  // packet is dropped, not handed out short.
  cut.resize(cut.size() - 2);
  MemorySource cutSource(cut);
  EXPECT_EQ(packets(*open(openMatroska, cutSource)), (std::vector<Bytes>{{1}, {2}}));
}

TEST(MatroskaDemuxer, FilesWithoutAudioOrNotMatroska) {
  const Bytes videoOnly = element(0x1A45DFA3, element(0x4282, text("matroska"))) + openElement(0x18538067) +
                          element(0x1654AE6B, element(0xAE, element(0xD7, {1}) + element(0x83, {1}) + element(0x86, text("V_VP9"))));
  MemorySource video(videoOnly);
  auto demuxer = open(openMatroska, video);
  // A known container without audio gives a demuxer that has no track, unlike the null pointer for
  // the WAV bytes below.
  ASSERT_TRUE(demuxer);
  EXPECT_EQ(demuxer->containerName(), "Matroska");
  EXPECT_FALSE(demuxer->track());

  const Bytes riff = text("RIFF....WAVEfmt ");
  MemorySource wav(riff);
  EXPECT_FALSE(open(openMatroska, wav));
  EXPECT_FALSE(open(openMp4, wav));
}

// MP4: a box of `type`, and a full box with version and flags.
Bytes box(const char* type, const Bytes& body) { return bigEndian(8 + body.size(), 4) + text(type) + body; }
// The version is the top byte and the flags the lower three, so 0x000301 is version 0 with flags
// 0x301.
Bytes fullBox(const char* type, std::uint32_t versionAndFlags, const Bytes& body) {
  return box(type, bigEndian(versionAndFlags, 4) + body);
}

Bytes opusTrack(const Bytes& tables) {
  // The same fields as in opusHead(), but big-endian and with version 0: two channels, pre-skip
  // 0x0138, 48000 Hz.
  const Bytes dops = box("dOps", Bytes{0, 2, 0x01, 0x38} + bigEndian(48000, 4) + Bytes{0, 0, 0});
  // The rate is 16.16 fixed point. 48000 << 16 is past the largest 32-bit signed integer, hence
  // the unsigned literal.
  const Bytes entry = box("Opus", Bytes(6, 0) + bigEndian(1, 2) + Bytes(8, 0) + bigEndian(2, 2) + bigEndian(16, 2) +
                                      Bytes(4, 0) + bigEndian(48000u << 16, 4) + dops);
  const Bytes stbl = box("stbl", fullBox("stsd", 0, bigEndian(1, 4) + entry) + tables);
  // Track ID 1 in tkhd is the number that trex and tfhd repeat in the fragmented file; the handler
  // type "soun" marks the track as audio.
  return box("trak", fullBox("tkhd", 3, Bytes(8, 0) + bigEndian(1, 4) + Bytes(80, 0)) +
                         box("mdia", fullBox("mdhd", 0, Bytes(8, 0) + bigEndian(48000, 4) + Bytes(8, 0)) +
                                         fullBox("hdlr", 0, Bytes(4, 0) + text("soun") + Bytes(13, 0)) + box("minf", stbl)));
}

TEST(Mp4Demuxer, AFragmentedRecordingGivesItsPackets) {
  // As a browser's recorder writes it: empty sample tables, then fragments
  // whose data is counted from their fragment box.
  const Bytes empty = fullBox("stts", 0, bigEndian(0, 4)) + fullBox("stsc", 0, bigEndian(0, 4)) +
                      fullBox("stsz", 0, bigEndian(0, 8)) + fullBox("stco", 0, bigEndian(0, 4));
  // The twelve zero bytes leave the default duration, size and flags at 0, so the sample sizes
  // have to come from each trun.
  const Bytes moov = box("moov", opusTrack(empty) + box("mvex", fullBox("trex", 0, bigEndian(1, 4) + bigEndian(1, 4) + Bytes(12, 0))));
  Bytes file = box("ftyp", text("isom") + Bytes(4, 0)) + moov;
  for (const std::vector<Bytes>& samples : {std::vector<Bytes>{{1, 1}, {2}}, std::vector<Bytes>{{3, 3, 3}}}) {
    Bytes sizes;
    Bytes data;
    for (const Bytes& s : samples) {
      // One trun entry: a duration of 960, which is 20 ms at 48000 a second, then the size.
      sizes = sizes + bigEndian(960, 4) + bigEndian(s.size(), 4);
      data = data + s;
    }
    // The box header takes 8 bytes; version and flags, sample count and data offset take 4 each.
    const std::size_t trunLength = 8 + 12 + sizes.size();
    // The moof header, mfhd, the traf header and tfhd come before trun. For the first fragment
    // trun is 8 + 12 + 16 = 36 bytes and moof 48 + 36 = 84, so its data starts at 92, past the
    // 8-byte mdat header. A change to any of these boxes must be carried over here.
    const std::size_t moofLength = 8 + 16 + 8 + 16 + trunLength;
    // Flags 0x301 say that a data offset is present, and a duration and a size for each sample.
    const Bytes trun = fullBox("trun", 0x000301, bigEndian(samples.size(), 4) + bigEndian(moofLength + 8, 4) + sizes);
    file = file + box("moof", fullBox("mfhd", 0, bigEndian(1, 4)) + box("traf", fullBox("tfhd", 0x020000, bigEndian(1, 4)) + trun)) +
           box("mdat", data);
  }
  MemorySource source(file);
  auto demuxer = open(openMp4, source);
  ASSERT_TRUE(demuxer && demuxer->track());
  EXPECT_EQ(demuxer->track()->codec, AudioCodec::Opus);
  // The header is rebuilt from dOps: the version becomes 1, and pre-skip and rate are turned to
  // little-endian.
  const Bytes head = text("OpusHead") + Bytes{1, 2, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
  EXPECT_EQ(demuxer->track()->opusHead, head);
  const std::vector<Bytes> expected{{1, 1}, {2}, {3, 3, 3}};
  EXPECT_EQ(packets(*demuxer), expected);
  demuxer->rewind();
  EXPECT_EQ(packets(*demuxer), expected);
}

TEST(Mp4Demuxer, SampleTablesGiveThePacketsOfEachChunk) {
  // Two chunks: two samples in the first, one in the second; then a file
  // whose sizes table says more than it holds.
  const Bytes data = Bytes{1, 1, 2, 3, 3, 3};
  const std::size_t dataAt = 8 + 8;  // after ftyp and the media data box's header
  // Each stsc run is a first chunk, samples per chunk and a description index: two samples from
  // chunk 1 on, one from chunk 2 on. The stsz table has no common size and lists 2, 1 and 3. With
  // chunks at 16 and 19, the samples lie at 16, 18 and 19.
  const Bytes tables = fullBox("stsc", 0, bigEndian(2, 4) + bigEndian(1, 4) + bigEndian(2, 4) + bigEndian(1, 4) +
                                              bigEndian(2, 4) + bigEndian(1, 4) + bigEndian(1, 4)) +
                       fullBox("stsz", 0, bigEndian(0, 4) + bigEndian(3, 4) + bigEndian(2, 4) + bigEndian(1, 4) + bigEndian(3, 4)) +
                       fullBox("stco", 0, bigEndian(2, 4) + bigEndian(dataAt, 4) + bigEndian(dataAt + 3, 4));
  const Bytes file = box("ftyp", {}) + box("mdat", data) + box("moov", opusTrack(tables));
  MemorySource source(file);
  auto demuxer = open(openMp4, source);
  ASSERT_TRUE(demuxer && demuxer->track());
  EXPECT_EQ(packets(*demuxer), (std::vector<Bytes>{{1, 1}, {2}, {3, 3, 3}}));

  const Bytes noMovie = box("ftyp", {}) + box("mdat", data);
  MemorySource broken(noMovie);
  // Called directly, since open() expects success. The ftyp box marks the file as MP4, so a
  // missing moov is an error that names the box, not a null pointer.
  auto refused = openMp4(broken);
  ASSERT_TRUE(std::holds_alternative<FrameworkError>(refused));
  EXPECT_NE(std::get<FrameworkError>(refused).description.find("moov"), std::string::npos);
}

TEST(WavSizes, OnlyADataChunkLeftAtZeroWithAudioAfterItIsGivenItsLength) {
  const Bytes fmt = text("fmt ") + Bytes{16, 0, 0, 0} + Bytes(16, 1);
  // Only the low byte of each size is written, so the values passed must stay below 256.
  const auto wav = [&](std::uint32_t riff, std::uint32_t data) {
    return text("RIFF") + Bytes{static_cast<std::uint8_t>(riff), 0, 0, 0} + text("WAVE") + fmt + text("data") +
           Bytes{static_cast<std::uint8_t>(data), 0, 0, 0};
  };
  // 44 is 12 bytes up to "WAVE", 24 for the fmt chunk and 8 for the data chunk's header.
  const std::uint64_t length = 44 + 1000;  // the header, then 1000 bytes of audio
  auto patches = unfilledWavSizes(wav(0, 0), length);
  ASSERT_EQ(patches.size(), 2u);
  // The data size field is at 12 + 24 + 4 = 40 and gets 1044 - 44 = 1000. The RIFF size at 4
  // counts all that follows its own 8 bytes: 1044 - 8 = 1036.
  EXPECT_EQ(patches[0].offset, 40u);
  EXPECT_EQ(patches[0].bytes[0] | patches[0].bytes[1] << 8, 1000);
  EXPECT_EQ(patches[1].offset, 4u);
  EXPECT_EQ(patches[1].bytes[0] | patches[1].bytes[1] << 8, 1036);
  EXPECT_TRUE(unfilledWavSizes(wav(36, 100), length).empty());  // sizes filled in
  EXPECT_TRUE(unfilledWavSizes(wav(36, 0), 44).empty());        // truly empty
  EXPECT_TRUE(unfilledWavSizes(text("FORM\0\0\0\0AIFF"), length).empty());
}

TEST(AudioFormats, FilesAreNamedFromTheirFirstBytes) {
  // In the Ogg cases 4 + 22 bytes reach the segment count, 1, and the segment length, 30, so the
  // codec's signature starts at byte 28. ADTS and MP3 both open with 0xFF and are told apart by
  // the second byte, whose layer bits are 00 in 0xF1 and 01 in 0xFB. Bytes that match nothing give
  // an empty description.
  const struct {
    Bytes head;
    std::string description;
    bool read;
  } cases[] = {
      {text("RIFF\x10\0\0\0WAVEfmt ", 16), "a WAV file", true},
      {text("OggS") + Bytes(22, 0) + Bytes{1, 30} + text("\x80theora"), "an Ogg file with Theora video", false},
      {text("OggS") + Bytes(22, 0) + Bytes{1, 30} + text("Speex   "), "an Ogg file with Speex audio", false},
      {text("OggS") + Bytes(22, 0) + Bytes{1, 30} + text("OpusHead"), "an Ogg file with Opus audio", true},
      {Bytes{0, 0, 0, 0x20} + text("ftypM4A "), "an MP4 file", true},
      {Bytes{0xFF, 0xF1, 0x50}, "an AAC (ADTS) file", false},
      {Bytes{0xFF, 0xFB, 0x90}, "an MPEG audio (MP3) file", true},
      {text("%PDF-1.7"), "a PDF document", false},
      {text("hello, world\n"), "a text file", false},
      {Bytes{0x00, 0x01, 0x02, 0x9F}, "", false},
  };
  for (const auto& c : cases) {
    const Format format = formatOf(c.head);
    EXPECT_EQ(format.description, c.description);
    EXPECT_EQ(format.read, c.read) << c.description;
  }
}

}  // namespace
}  // namespace speech::whisper_backend
