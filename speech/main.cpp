// The speech program's entry: one command per run, one JSON object on
// standard output on success, one message on standard error on failure.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apple_speech_engine.hpp"
#include "command_line.hpp"
#include "parent_watch.hpp"
#include "result_json.hpp"
#include "utf8_text.hpp"

namespace {

[[noreturn]] void fail(const std::string& message, int status) {
  // One line of UTF-8, whatever bytes a path in the message holds.
  std::fprintf(stderr, "%s\n", speech::oneLine(message).c_str());
  std::fflush(stderr);
  std::exit(status);
}

int statusOf(const speech::Failure& failure) {
  switch (failure.kind) {
    case speech::Failure::Kind::Unavailable: return 3;
    case speech::Failure::Kind::UnsupportedLocale: return 2;
    case speech::Failure::Kind::UnknownAssetStatus: return 1;
  }
  return 1;
}

template <class T>
const T& valueOrFail(const speech::Outcome<T>& outcome) {
  if (auto* error = std::get_if<speech::EngineError>(&outcome)) {
    if (auto* failure = std::get_if<speech::Failure>(error)) fail(failure->description(), statusOf(*failure));
    fail(std::get<speech::FrameworkError>(*error).description, 1);
  }
  return std::get<T>(outcome);
}

void printResult(const std::string& value) {
  const std::string object = speech::resultObject(value);
  if (std::fwrite(object.data(), 1, object.size(), stdout) != object.size() || std::fflush(stdout) != 0) {
    fail("Could not write the result.", 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  vellane::endWithParent(getppid());
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto request = speech::parseRequest(args);
  if (!request) fail("Unknown command.", 64);

  const auto framework = speech::makePlatformSpeechFramework();
  speech::AppleSpeechEngine engine(*framework);
  switch (request->kind) {
    case speech::Request::Kind::Available: {
      const auto locales = engine.supportedLocales();
      std::string joined;
      for (const std::string& locale : valueOrFail(locales)) {
        if (!joined.empty()) joined += ',';
        joined += locale;
      }
      printResult(joined);
      break;
    }
    case speech::Request::Kind::Prepare: {
      const auto prepared = engine.prepare(request->locale);
      printResult(valueOrFail(prepared));
      break;
    }
    case speech::Request::Kind::Transcribe: {
      const auto transcript = engine.transcribe(request->locale, request->audioPath);
      printResult(valueOrFail(transcript));
      break;
    }
  }
  return 0;
}
