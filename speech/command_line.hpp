#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "speech_framework.hpp"

namespace speech {

// One request of the speech program, as recognised from its arguments.
struct Request {
  enum class Kind { Available, Prepare, Transcribe, Listen };
  Kind kind;
  std::string locale;     // prepare, transcribe, listen
  std::string audioPath;  // transcribe
  PcmFormat format;       // listen: what standard input carries
};

// Arguments that make no request: the message for standard error.
struct UsageError {
  std::string message;
};

// The arguments after the program name. A command is recognised only when its
// word matches exactly and the argument count is exactly right ("listen"
// takes its options after the locale: --rate HZ, --format s16le|f32le);
// anything else is a usage error.
std::variant<Request, UsageError> parseRequest(const std::vector<std::string>& args);

}  // namespace speech
