/*
 * Checks parseRequest from both sides: the first test reads back the kind and operands of each
 * accepted form, the second feeds argument lists that must give no value.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

namespace {

using speech::parseRequest;
using speech::Request;

TEST(SpeechCommandLine, RecognisesEachCommandWithItsExactArity) {
  auto available = parseRequest({"available"});
  ASSERT_TRUE(available);
  EXPECT_EQ(available->kind, Request::Kind::Available);

  auto prepare = parseRequest({"prepare", "en_US"});
  ASSERT_TRUE(prepare);
  EXPECT_EQ(prepare->kind, Request::Kind::Prepare);
  // The underscore survives, since parsing does not normalise the locale.
  EXPECT_EQ(prepare->locale, "en_US");

  auto transcribe = parseRequest({"transcribe", "en-US", "a b.wav"});
  ASSERT_TRUE(transcribe);
  EXPECT_EQ(transcribe->kind, Request::Kind::Transcribe);
  EXPECT_EQ(transcribe->locale, "en-US");
  EXPECT_EQ(transcribe->audioPath, "a b.wav");
}

TEST(SpeechCommandLine, EverythingElseIsAUsageError) {
  // The cases cover no arguments, wrong case, a leading space, an unknown word, and one argument
  // too few or too many.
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
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(parseRequest(args)) << "args: " << ::testing::PrintToString(args);
  }
}

}  // namespace
