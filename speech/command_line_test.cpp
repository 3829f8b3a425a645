/*
 * Checks parseRequest by its results alone: which arguments make a request, what the request then
 * holds, and which message the others get. requestOf and usageOf each look at one side of the
 * returned variant, so a test can state the side it expects.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

namespace {

using speech::parseRequest;
using speech::PcmFormat;
using speech::Request;
using speech::UsageError;

std::optional<Request> requestOf(const std::vector<std::string>& args) {
  auto parsed = parseRequest(args);
  if (auto* request = std::get_if<Request>(&parsed)) return *request;
  return std::nullopt;
}

std::string usageOf(const std::vector<std::string>& args) {
  auto parsed = parseRequest(args);
  if (auto* error = std::get_if<UsageError>(&parsed)) return error->message;
  // Stands in for a message when the arguments were accepted, so a wrongly accepted case fails the
  // comparison with readable text.
  return "(a request)";
}

TEST(SpeechCommandLine, RecognisesEachCommandWithItsExactArity) {
  auto available = requestOf({"available"});
  ASSERT_TRUE(available);
  EXPECT_EQ(available->kind, Request::Kind::Available);

  auto prepare = requestOf({"prepare", "en_US"});
  ASSERT_TRUE(prepare);
  EXPECT_EQ(prepare->kind, Request::Kind::Prepare);
  EXPECT_EQ(prepare->locale, "en_US");

  auto transcribe = requestOf({"transcribe", "en-US", "a b.wav"});
  ASSERT_TRUE(transcribe);
  EXPECT_EQ(transcribe->kind, Request::Kind::Transcribe);
  EXPECT_EQ(transcribe->locale, "en-US");
  EXPECT_EQ(transcribe->audioPath, "a b.wav");
}

TEST(SpeechCommandLine, ListenTakesARateAndAFormatAfterItsLocale) {
  auto plain = requestOf({"listen", "en-US"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, Request::Kind::Listen);
  EXPECT_EQ(plain->locale, "en-US");
  // Without options the format keeps the defaults of PcmFormat.
  EXPECT_EQ(plain->format.rate, 16000);
  EXPECT_EQ(plain->format.encoding, PcmFormat::Encoding::S16le);

  // The options are given in the other order here, as either may come first.
  auto both = requestOf({"listen", "fr", "--format", "f32le", "--rate", "48000"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->format.rate, 48000);
  EXPECT_EQ(both->format.encoding, PcmFormat::Encoding::F32le);

  // Covers both sides of the range, 0 and 1000001, and text that is a number only in part. The
  // message must end with the value exactly as given, even when it is empty or starts with a
  // space.
  for (const char* rate : {"0", "-16000", "16k", "", "1000001", "16000.5", " 16000"}) {
    EXPECT_EQ(usageOf({"listen", "en-US", "--rate", rate}),
              std::string("The rate must be a whole number of samples a second, from 1 to 1000000: ") + rate);
  }
  EXPECT_EQ(usageOf({"listen", "en-US", "--format", "s24le"}), "The format must be s16le or f32le: s24le");
}

// Case, surrounding spaces and the argument count all matter. A listen option that is unknown,
// repeated or without a value gets the same general message, not one about its value.
TEST(SpeechCommandLine, EverythingElseIsAUsageError) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"Available"},
      {"available", "extra"},
      {"prepare"},
      {"prepare", "en-US", "extra"},
      {"transcribe", "en-US"},
      {"transcribe", "en-US", "a.wav", "extra"},
      {" available"},
      {"help"},
      {"listen"},
      {"Listen", "en-US"},
      {"listen", "en-US", "--rate"},
      {"listen", "en-US", "--rate", "16000", "--rate", "8000"},
      {"listen", "en-US", "--channels", "2"},
      {"listen", "en-US", "extra"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(usageOf(args), "Unknown command.") << "args: " << ::testing::PrintToString(args);
  }
}

}  // namespace
