/*
 * Turns the program's arguments into one Request or one UsageError. parseRequest chooses by the
 * command word and the argument count, and leaves "listen" to listenRequest, which reads its
 * options and checks a rate through rateOf. Arguments of the wrong shape share one message, while
 * a bad option value gets a message that quotes it.
 */
#include "command_line.hpp"

#include <charconv>

namespace speech {

namespace {

const UsageError kUnknownCommand{"Unknown command."};

// A sample rate in whole hertz. Up to a million: past that no capture goes,
// and the resampler's own bounds decide the rest.
std::optional<int> rateOf(const std::string& text) {
  int rate = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
  // std::from_chars stops at the first character that does not fit, so "16k" would pass as 16
  // without the comparison of `end`.
  if (error != std::errc() || end != text.data() + text.size() || rate < 1 || rate > 1'000'000) return std::nullopt;
  return rate;
}

// Reads args[1] unchecked, so the caller must have made sure of a locale.
std::variant<Request, UsageError> listenRequest(const std::vector<std::string>& args) {
  Request request{Request::Kind::Listen, args[1], {}, {}};
  bool rateGiven = false;
  bool formatGiven = false;
  for (std::size_t i = 2; i < args.size(); i += 2) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) return kUnknownCommand;
    const std::string& value = args[i + 1];
    // A repeated option fails this test and the next, and so ends as an unknown command.
    if (option == "--rate" && !rateGiven) {
      const auto rate = rateOf(value);
      if (!rate) return UsageError{"The rate must be a whole number of samples a second, from 1 to 1000000: " + value};
      request.format.rate = *rate;
      rateGiven = true;
    } else if (option == "--format" && !formatGiven) {
      if (value == "s16le") {
        request.format.encoding = PcmFormat::Encoding::S16le;
      } else if (value == "f32le") {
        request.format.encoding = PcmFormat::Encoding::F32le;
      } else {
        return UsageError{"The format must be s16le or f32le: " + value};
      }
      formatGiven = true;
    } else {
      return kUnknownCommand;
    }
  }
  return request;
}

}  // namespace

std::variant<Request, UsageError> parseRequest(const std::vector<std::string>& args) {
  if (args.empty()) return kUnknownCommand;
  const std::string& word = args[0];
  if (word == "available" && args.size() == 1) return Request{Request::Kind::Available, {}, {}, {}};
  if (word == "prepare" && args.size() == 2) return Request{Request::Kind::Prepare, args[1], {}, {}};
  if (word == "transcribe" && args.size() == 3) return Request{Request::Kind::Transcribe, args[1], args[2], {}};
  if (word == "listen" && args.size() >= 2) return listenRequest(args);
  return kUnknownCommand;
}

}  // namespace speech
