/*
 * Tests one command per line and copies the operands unchecked, so a malformed locale or a missing
 * audio file still yields a Request.
 */
#include "command_line.hpp"

namespace speech {

std::optional<Request> parseRequest(const std::vector<std::string>& args) {
  // Guards the read of args[0] below.
  if (args.empty()) return std::nullopt;
  const std::string& word = args[0];
  if (word == "available" && args.size() == 1) return Request{Request::Kind::Available, {}, {}};
  if (word == "prepare" && args.size() == 2) return Request{Request::Kind::Prepare, args[1], {}};
  if (word == "transcribe" && args.size() == 3) return Request{Request::Kind::Transcribe, args[1], args[2]};
  return std::nullopt;
}

}  // namespace speech
