#pragma once

#include <optional>
#include <string>
#include <vector>

namespace speech {

// One request of the speech program, as recognised from its arguments.
struct Request {
  enum class Kind { Available, Prepare, Transcribe };
  Kind kind;
  std::string locale;     // prepare, transcribe
  std::string audioPath;  // transcribe
};

// The arguments after the program name. A command is recognised only when its
// word matches exactly and the argument count is exactly right; anything else
// is a usage error (no value).
std::optional<Request> parseRequest(const std::vector<std::string>& args);

}  // namespace speech
