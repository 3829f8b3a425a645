/*
 * Tests the path from a file on disk to mono samples, and the refusals on the way. Most tests
 * write a small file into a fresh directory, open it through openAudioFile and gather the stream
 * with decodeAll; some then change bytes on disk and decode again, taking the first decode as the
 * reference. The channel chooser is tested without files, on signals built in memory. Where the
 * rate is already 16 kHz, sample counts are compared exactly, since one frame gives one sample.
 */
#include "audio_file.hpp"
#include "open_audio_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <string_view>

namespace speech::whisper_backend {
namespace {

namespace fs = std::filesystem;

class AudioFileTest : public testing::Test {
 protected:
  AudioFileTest() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/audio-file-test-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~AudioFileTest() override { fs::remove_all(root_); }

  // A file of `frames` frames of a 440 Hz tone, the second channel (if any)
  // the first turned over.
  fs::path write(const std::string& name, int format, int rate, int channels, sf_count_t frames) {
    const fs::path path = root_ / name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> data(static_cast<std::size_t>(frames * channels));
    for (sf_count_t f = 0; f < frames; ++f) {
      const float v = 0.5f * std::sin(2 * 3.14159265f * 440.0f * static_cast<float>(f) / static_cast<float>(rate));
      // Frames are interleaved, so channel c of frame f sits at f * channels + c. Only the second
      // channel is negated.
      for (int c = 0; c < channels; ++c) data[static_cast<std::size_t>(f * channels + c)] = c == 1 ? -v : v;
    }
    sf_writef_float(file, data.data(), frames);
    sf_close(file);
    return path;
  }

  static Expected<std::unique_ptr<AudioFile>> open(const fs::path& path) { return openAudioFile(path.string()); }

  // Needs a file that opened as a DecodedAudioFile: the cast does not check, and std::get throws
  // if opening or decoding gave an error. What the last call appends while returning false is kept
  // and counted in largestBlock as well.
  static std::vector<float> decodeAll(const Expected<std::unique_ptr<AudioFile>>& opened, std::size_t* largestBlock = nullptr) {
    auto& file = static_cast<DecodedAudioFile&>(*std::get<std::unique_ptr<AudioFile>>(opened));
    std::vector<float> out;
    for (bool more = true; more;) {
      const std::size_t before = out.size();
      more = std::get<bool>(file.decode(out));
      if (largestBlock) *largestBlock = std::max(*largestBlock, out.size() - before);
    }
    return out;
  }

  static double energy(const std::vector<float>& samples) {
    double sum = 0;
    for (float v : samples) sum += static_cast<double>(v) * v;
    // The mean square, with the divisor held at 1 or more so that an empty stream gives 0 rather
    // than a division by zero.
    return sum / static_cast<double>(std::max<std::size_t>(samples.size(), 1));
  }

  fs::path root_;
};

TEST_F(AudioFileTest, OnlyRegularFilesOpenAndNothingBlocks) {
  const fs::path fifo = root_ / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever comes: a blocking open would wait for ever.
  const auto refusal = [](const Expected<std::unique_ptr<AudioFile>>& result) {
    // A success turns into the text "opened", which holds none of the expected words, so a wrongly
    // opened file fails the check with a readable message.
    return std::holds_alternative<FrameworkError>(result) ? std::get<FrameworkError>(result).description : "opened";
  };
  auto opening = std::async(std::launch::async, [&] { return refusal(open(fifo)); });
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  for (const auto& said : {opening.get(), refusal(open(root_))}) EXPECT_NE(said.find("is not a regular file"), std::string::npos) << said;
  const auto missing = open(root_ / "missing.wav");
  EXPECT_NE(std::get<FrameworkError>(missing).description.find("No such file"), std::string::npos);
}

TEST_F(AudioFileTest, RatesOutsideTheResamplersRangeAreRefusedAndBlocksStayBounded) {
  // At 1 Hz each frame would have to become 16000 samples, a ratio the converter is expected to
  // refuse when the file is opened.
  const auto tooSlow = open(write("1hz.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1, 20000));
  ASSERT_TRUE(std::holds_alternative<FrameworkError>(tooSlow));
  EXPECT_NE(std::get<FrameworkError>(tooSlow).description.find("sample rate of 1 Hz"), std::string::npos);

  // 100 Hz is 160 output samples per input frame: blocks stay small anyway.
  std::size_t largest = 0;
  const auto samples = decodeAll(open(write("100hz.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 100, 1, 20000)), &largest);
  EXPECT_NEAR(static_cast<double>(samples.size()), 20000.0 * 160, 20000.0);
  // A full block of 8192 frames would give 1,310,720 samples at this ratio. Staying near the cap
  // of 65536 shows that decode asked for fewer frames, about 409 at a time.
  EXPECT_LE(largest, 70000u);
}

TEST_F(AudioFileTest, AnInvertedChannelDoesNotCancelAndRewindRepeatsTheStream) {
  const auto opened = open(write("inverted.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, 44100));
  const auto first = decodeAll(opened);
  // One second of frames at 44100 Hz comes out as about one second at 16 kHz; the margin leaves
  // room for the converter's edges.
  EXPECT_NEAR(static_cast<double>(first.size()), 16000.0, 100.0);
  // Plain averaging of v and -v would give silence and an energy of 0, so this fails if the
  // channels are merely summed.
  EXPECT_GT(energy(first), 0.1);  // a 0.5 tone has 0.125

  auto& file = static_cast<DecodedAudioFile&>(*std::get<std::unique_ptr<AudioFile>>(opened));
  ASSERT_EQ(file.rewind(), std::nullopt);
  // Compared for exact equality: state left over in the converter or the chooser after a rewind
  // would show in the first samples.
  EXPECT_EQ(decodeAll(opened), first);

  float frames[] = {0.2f, 0.4f, -0.3f, 0.1f, 0.5f, 0.5f};  // unrelated channels are averaged
  float mono[3];
  downmix(frames, 3, 2, mono);
  // (0.2 + 0.4) / 2 is 0.3, and the last frame's two equal values average to themselves.
  EXPECT_FLOAT_EQ(mono[0], 0.3f);
  EXPECT_FLOAT_EQ(mono[2], 0.5f);
}

// Two seconds at 16 kHz: "speech" is a tone in bursts of 200 ms with
// pauses between them, "hiss" steady noise.
TEST(ChannelChooser, TheChannelWithTheSpeechIsTakenAloneWhenItClearlyDominates) {
  constexpr std::size_t kRate = 16000, kFrames = 2 * kRate;
  std::vector<float> speech(kFrames), otherSpeech(kFrames), hiss(kFrames);
  unsigned noise = 1;
  for (std::size_t f = 0; f < kFrames; ++f) {
    // kRate / 5 is 3200 frames, or 200 ms: frames 0 to 3199 are on, 3200 to 6399 off, and so on.
    // otherSpeech fills exactly the gaps, so the two voices never sound at once.
    const bool on = (f / (kRate / 5)) % 2 == 0;
    speech[f] = on ? 0.3f * std::sin(2 * 3.14159265f * 300.0f * static_cast<float>(f) / kRate) : 0.0005f;
    otherSpeech[f] = !on ? 0.3f * std::sin(2 * 3.14159265f * 500.0f * static_cast<float>(f) / kRate) : 0.0005f;
    // A generator with a fixed seed, relying on unsigned wrap-around, so each run gets the same
    // hiss. The 16 bits taken below map to -1 up to just under 1, which keeps the hiss within 0.15
    // of zero.
    noise = noise * 1103515245u + 12345u;
    hiss[f] = 0.15f * (static_cast<float>((noise >> 8) & 0xffff) / 32768.0f - 1.0f);
  }
  struct Case {
    const char* what;
    const std::vector<float>* left;
    const std::vector<float>* right;
    int taken;  // the channel taken alone in the second second, or -1 for a mix
  } cases[] = {
      {"speech left, hiss right", &speech, &hiss, 0},
      {"hiss left, speech right", &hiss, &speech, 1},
      {"the same speech on both", &speech, &speech, -1},
      {"two voices taking turns", &speech, &otherSpeech, -1},
  };
  for (const Case& c : cases) {
    std::vector<float> frames(2 * kFrames);
    for (std::size_t f = 0; f < kFrames; ++f) frames[2 * f] = (*c.left)[f], frames[2 * f + 1] = (*c.right)[f];
    ChannelChooser chooser(2, kRate);
    std::vector<float> mono(kFrames), mixed(kFrames);
    // Fed in pieces, as decode does, so the choice has to carry over between calls. 32000 frames
    // make seven pieces of 4096 and a last one of 3328.
    for (std::size_t at = 0; at < kFrames; at += 4096) {
      const std::size_t count = std::min<std::size_t>(4096, kFrames - at);
      chooser.mix(frames.data() + 2 * at, count, mono.data() + at);
    }
    downmix(frames.data(), kFrames, 2, mixed.data());
    // The first second is left unchecked, as the chooser needs some signal before it can settle.
    // The step of 997 keeps the checks from falling at the same point of each burst.
    for (std::size_t f = kRate; f < kFrames; f += 997) {
      // A channel taken alone must come through at its full level, while a mix must equal downmix
      // of the same frames.
      const float expected = c.taken < 0 ? mixed[f] : (c.taken == 0 ? *c.left : *c.right)[f];
      ASSERT_FLOAT_EQ(mono[f], expected) << c.what << " at frame " << f;
    }
    // After a reset the same frames give the same mix.
    chooser.reset();
    std::vector<float> again(kFrames);
    for (std::size_t at = 0; at < kFrames; at += 4096) {
      chooser.mix(frames.data() + 2 * at, std::min<std::size_t>(4096, kFrames - at), again.data() + at);
    }
    // Covers the first second too, so the way the chooser settles has to repeat, not just the
    // channel it ends on.
    EXPECT_EQ(again, mono) << c.what;
  }
}

TEST_F(AudioFileTest, ADamagedFlacKeepsTheAudioAroundTheDamage) {
  const fs::path path = write("tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, 16000 * 20);
  const auto whole = decodeAll(open(path));
  ASSERT_EQ(whole.size(), 16000u * 20);

  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const auto size = static_cast<std::streamoff>(fs::file_size(path));
  // XOR with a non-zero value changes each of the eight bytes for certain. The seeks before get
  // and put are needed because a file stream must be repositioned when it switches between reading
  // and writing.
  for (std::streamoff at = size / 2; at < size / 2 + 8; ++at) {
    file.seekg(at);
    const char byte = static_cast<char>(file.get() ^ 0xA5);
    file.seekp(at);
    file.put(byte);
  }
  file.close();

  const auto damaged = decodeAll(open(path));
  // About a FLAC block (4096 frames) goes; its place is kept as silence, so
  // what follows keeps its time.
  ASSERT_EQ(damaged.size(), whole.size());
  // Each comparison adds 0 or 1, so this counts the samples that differ by more than the
  // tolerance. Zero would mean that the damage never reached the decoder.
  std::size_t differing = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) differing += std::abs(damaged[i] - whole[i]) > 1e-4f;
  EXPECT_GT(differing, 0u);
  EXPECT_LT(differing, 3u * 4096);
  // The last second matches sample for sample, which it could not if the skipped stretch had been
  // left out or given the wrong length.
  EXPECT_EQ(std::vector<float>(damaged.end() - 16000, damaged.end()), std::vector<float>(whole.end() - 16000, whole.end()));
}

TEST_F(AudioFileTest, AWavWhoseSizesWereNeverFilledInIsReadToItsEnd) {
  // As a writer killed before it closes the file leaves it: both sizes 0.
  const fs::path path = write("unfinished.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 16000 * 3);
  const auto whole = decodeAll(open(path));
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // The RIFF header takes 12 bytes and the fmt chunk 8 + 16, so the data chunk starts at 36 and
  // its size field at 40.
  for (std::streamoff at : {std::streamoff{4}, std::streamoff{40}}) {  // RIFF size; data size after a 16-byte fmt chunk
    file.seekp(at);
    // The length is given because the literal begins with a zero byte and would count as empty if
    // streamed as text.
    file.write("\0\0\0\0", 4);
  }
  file.close();
  EXPECT_EQ(decodeAll(open(path)), whole);
}

// A WebM file of PCM as a recorder writes it, at 16 kHz: its samples come
// out exactly, whatever the sample layout.
TEST_F(AudioFileTest, PcmInWebmComesOutSampleForSample) {
  // Writes an id, a length in eight bytes and the body. The first length byte, 01, says that seven
  // more follow, highest first: a body of 4 bytes gets 01 00 00 00 00 00 00 04.
  const auto element = [](std::vector<std::uint8_t> id, const std::string& body) {
    std::string out(id.begin(), id.end());
    out += '\x01';
    for (int shift = 48; shift >= 0; shift -= 8) out += static_cast<char>(body.size() >> shift);
    return out + body;
  };
  std::vector<float> tone(4000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
  struct Case {
    const char* codec;
    int bits;
    float tolerance;
  } cases[] = {{"A_PCM/FLOAT/IEEE", 32, 0.0f}, {"A_PCM/INT/LIT", 16, 1.0f / 32768}, {"A_PCM/INT/BIG", 24, 1.0f / (1 << 23)}};
  for (const Case& c : cases) {
    std::string blocks;
    // 4000 samples in blocks of 480 make nine blocks, the last holding 160.
    for (std::size_t at = 0; at < tone.size(); at += 480) {
      std::string frame{'\x81', '\0', '\0', '\x80'};
      for (std::size_t i = at; i < std::min(at + 480, tone.size()); ++i) {
        // Floats keep their bit pattern, hence a tolerance of 0. Integers are scaled and rounded,
        // 0.5 becoming 16384 at 16 bits, and the error of at most half a step is within the one
        // step allowed. The peak of 0.5 keeps clear of overflow.
        std::uint32_t raw = c.bits == 32 ? std::bit_cast<std::uint32_t>(tone[i])
                                         : static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(tone[i] * static_cast<float>(1 << (c.bits - 1)))));
        for (int b = 0; b < c.bits / 8; ++b) {
          // For 24 bits, high byte first, the shifts are 16, 8, 0; for 16 bits, low byte first,
          // they are 0, 8.
          const int shift = std::string_view(c.codec).ends_with("BIG") ? c.bits - 8 - 8 * b : 8 * b;
          frame += static_cast<char>(raw >> shift);
        }
      }
      blocks += element({0xA3}, frame);
    }
    const std::string rate{'\x46', '\x7A', '\0', '\0'};  // 16000.0f
    const std::string track = element({0xAE}, element({0xD7}, "\x01") + element({0x83}, "\x02") + element({0x86}, c.codec) +
                                                  element({0xE1}, element({0xB5}, rate) + element({0x62, 0x64}, std::string(1, static_cast<char>(c.bits)))));
    // The two \xFF bytes stand where a length would be and mean "unknown" in EBML, so those
    // elements run on to the end of the file, as in a recording written live.
    const std::string webm = element({0x1A, 0x45, 0xDF, 0xA3}, element({0x42, 0x82}, "webm")) + "\x18\x53\x80\x67\xFF" +
                             element({0x16, 0x54, 0xAE, 0x6B}, track) + "\x1F\x43\xB6\x75\xFF" + element({0xE7}, std::string(1, '\0')) + blocks;
    const fs::path path = root_ / "pcm.webm";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the file is opened.
    std::ofstream(path, std::ios::binary) << webm;
    const auto samples = decodeAll(open(path));
    // Has to stop the test on a mismatch, because the loop below indexes samples by the length of
    // tone.
    ASSERT_EQ(samples.size(), tone.size()) << c.codec;
    for (std::size_t i = 0; i < tone.size(); ++i) ASSERT_NEAR(samples[i], tone[i], c.tolerance) << c.codec << " at " << i;
  }
}

TEST_F(AudioFileTest, AFileNotReadIsRefusedWithWhatItIsAndWhatIsRead) {
  // The names all end in .wav, so only the contents can lead to the different messages. The
  // explicit lengths keep the zero bytes in the strings; broken.wav stops right after the length
  // of its fmt chunk, enough to be recognised but not to be read.
  const struct {
    const char* name;
    std::string bytes;
    const char* said;
  } cases[] = {
      {"notes.wav", "remember the milk\n", "it is a text file, which this program does not read. This program reads WAV,"},
      {"noise.wav", std::string("\x00\x01\x02\x9F\xFE", 5), "it is not in a known audio format. This program reads WAV,"},
      {"empty.wav", "", "could not be opened: it is empty."},
      {"broken.wav", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0", 20), "it is a WAV file, which could not be read: "},
  };
  for (const auto& c : cases) {
    std::ofstream(root_ / c.name, std::ios::binary) << c.bytes;
    const auto result = open(root_ / c.name);
    ASSERT_TRUE(std::holds_alternative<FrameworkError>(result)) << c.name;
    const std::string& said = std::get<FrameworkError>(result).description;
    // rfind from position 0 can match only at the start, so this checks that the message begins
    // with the path and the common wording.
    EXPECT_EQ(said.rfind("The audio file " + (root_ / c.name).string() + " could not be opened: ", 0), 0u) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace speech::whisper_backend
