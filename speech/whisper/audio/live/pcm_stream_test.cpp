// Raw audio read from a pipe as a host writes it.
#include "pcm_stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>


namespace speech::whisper_backend {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
  void put(const std::vector<unsigned char>& bytes) const {
    ASSERT_EQ(::write(write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  UniqueFd read;
  UniqueFd write;
};

std::unique_ptr<PcmStream> open(int fd, PcmFormat format) {
  auto opened = PcmStream::open(fd, format);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<PcmStream>>(opened));
  return std::move(std::get<std::unique_ptr<PcmStream>>(opened));
}

// Takes everything until the input ends; the error, if it ended in one.
std::string takeAll(PcmStream& stream, std::vector<float>& out) {
  for (;;) {
    auto more = stream.take(out);
    if (auto* error = std::get_if<FrameworkError>(&more)) return error->description;
    if (!std::get<bool>(more)) return "";
  }
}

TEST(PcmStream, SamplesCutAcrossWritesComeOutWholeAndInOrder) {
  Pipe pipe;
  const auto stream = open(pipe.read.get(), {PcmFormat::Encoding::S16le, 16000});
  std::thread host([&] {
    // -32768, -1, 0, 1, 16384, 32767, each sample's two bytes in different writes.
    const std::vector<unsigned char> bytes = {0x00, 0x80, 0xff, 0xff, 0x00, 0x00, 0x01, 0x00, 0x00, 0x40, 0xff, 0x7f};
    pipe.put({bytes[0]});
    for (std::size_t at = 1; at < bytes.size(); at += 3) {
      pipe.put({bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + 3, bytes.size()))});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pipe.write.reset();
  });
  std::vector<float> samples;
  EXPECT_EQ(takeAll(*stream, samples), "");
  host.join();
  EXPECT_EQ(samples, (std::vector<float>{-1.0f, -1.0f / 32768, 0.0f, 1.0f / 32768, 0.5f, 32767.0f / 32768}));
  EXPECT_TRUE(stream->ended());
  EXPECT_EQ(stream->waiting(), 0u);
}

TEST(PcmStream, InputThatEndsInsideASampleIsAnError) {
  for (const auto& [encoding, bytes, message] : std::initializer_list<std::tuple<PcmFormat::Encoding, std::size_t, const char*>>{
           {PcmFormat::Encoding::S16le, 7, "The audio input ended inside a sample: 7 bytes are not a whole number of 2-byte samples."},
           {PcmFormat::Encoding::F32le, 10, "The audio input ended inside a sample: 10 bytes are not a whole number of 4-byte samples."},
       }) {
    Pipe pipe;
    const auto stream = open(pipe.read.get(), {encoding, 16000});
    pipe.put(std::vector<unsigned char>(bytes, 0));
    pipe.write.reset();
    std::vector<float> samples;
    EXPECT_EQ(takeAll(*stream, samples), message);
  }
}

TEST(PcmStream, OtherRatesAndFloatsBecomeTheRecognisersSamples) {
  // A second of a 440 Hz tone at 48 kHz in floats, with a NaN and a sample
  // out of range in it: a second at 16 kHz, in [-1, 1].
  Pipe pipe;
  const auto stream = open(pipe.read.get(), {PcmFormat::Encoding::F32le, 48000});
  std::vector<unsigned char> bytes(48000 * 4);
  for (std::size_t i = 0; i < 48000; ++i) {
    float value = 0.5f * static_cast<float>(std::sin(2 * 3.14159265 * 440 * static_cast<double>(i) / 48000));
    if (i == 100) value = std::nanf("");
    if (i == 200) value = 7.0f;
    std::memcpy(bytes.data() + i * 4, &value, 4);
  }
  std::thread host([&] {
    pipe.put(bytes);
    pipe.write.reset();
  });
  std::vector<float> samples;
  EXPECT_EQ(takeAll(*stream, samples), "");
  host.join();
  EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 16.0);
  for (float s : samples) ASSERT_TRUE(s >= -1.0f && s <= 1.0f) << s;

  // A rate the converter cannot take is refused before anything is read.
  auto refused = PcmStream::open(pipe.read.get(), {PcmFormat::Encoding::S16le, 8});
  ASSERT_TRUE(std::holds_alternative<FrameworkError>(refused));
  EXPECT_EQ(std::get<FrameworkError>(refused).description,
            "The audio input has a sample rate of 8 Hz, which cannot be converted for transcription.");
}

TEST(PcmStream, WhatWaitsIsCountedAndAStreamWhoseHostStaysGoesAtOnce) {
  Pipe pipe;
  auto stream = open(pipe.read.get(), {PcmFormat::Encoding::S16le, 8000});
  pipe.put(std::vector<unsigned char>(8000 * 2, 0));  // a second at 8 kHz
  for (int tries = 0; tries < 500 && stream->waiting() < 16000; ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stream->waiting(), 16000u);  // counted at 16 kHz
  EXPECT_FALSE(stream->ended());
  // The host keeps its end open and writes nothing more: the reader is
  // stopped, not waited for.
  const auto before = std::chrono::steady_clock::now();
  stream.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

}  // namespace
}  // namespace speech::whisper_backend
