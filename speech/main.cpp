#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.hpp"

namespace {

[[noreturn]] void fail(const std::string& message, int status) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto request = speech::parseRequest(args);
  if (!request) fail("Unknown command.", 64);
  // No recogniser backend is linked into this build yet, so every operation
  // reports that transcription cannot run here.
  fail("Speech transcription is not available.", 3);
}
