// The speech program's entry: one command per run, one JSON object on
// standard output on success (for listen, a JSON line per result as it is
// known, the whole transcript last), one message on standard error on failure.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apple_speech_engine.hpp"
#include "command_line.hpp"
#include "output_watch.hpp"
#include "parent_watch.hpp"
#include "result_json.hpp"
#include "utf8_text.hpp"

namespace {

// valueOrFail relies on this never returning: reading the value of a failed outcome would throw.
[[noreturn]] void fail(const std::string& message, int status) {
  // One line of UTF-8, whatever bytes a path in the message holds.
  std::fprintf(stderr, "%s\n", speech::oneLine(message).c_str());
  std::fflush(stderr);
  std::exit(status);
}

// The switch has no default, so a compiler can warn about a new kind that has no status; the last
// return covers values outside the enumeration.
int statusOf(const speech::Failure& failure) {
  switch (failure.kind) {
    case speech::Failure::Kind::Unavailable: return 3;
    case speech::Failure::Kind::UnsupportedLocale: return 2;
    case speech::Failure::Kind::UnknownAssetStatus: return 1;
  }
  return 1;
}

// The result refers into `outcome`, so callers keep the outcome in a named variable. A temporary
// in the header of a range-for could be gone before the first pass.
template <class T>
const T& valueOrFail(const speech::Outcome<T>& outcome) {
  if (auto* error = std::get_if<speech::EngineError>(&outcome)) {
    if (auto* failure = std::get_if<speech::Failure>(error)) fail(failure->description(), statusOf(*failure));
    fail(std::get<speech::FrameworkError>(*error).description, 1);
  }
  return std::get<T>(outcome);
}

void print(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    fail("Could not write the result.", 1);
  }
}

void printResult(const std::string& value) { print(speech::resultObject(value)); }

// Milliseconds of the audio from its start.
std::int64_t millis(double seconds) { return static_cast<std::int64_t>(seconds * 1000.0 + 0.5); }

void listen(speech::AppleSpeechEngine& engine, const speech::Request& request) {
  // A host that stops reading stops the listening, even while nobody speaks
  // and nothing is written.
  vellane::endWhenOutputCloses(STDOUT_FILENO);
  const auto transcript = engine.listen(request.locale, STDIN_FILENO, request.format, [](const speech::LiveResult& result) {
    if (!result.isFinal) return print(speech::partialLine(result.text));
    const auto range = result.range.value_or(speech::AudioTimeRange{});
    print(speech::finalLine(result.text, millis(range.start), millis(range.end)));
  });
  print(speech::doneLine(valueOrFail(transcript)));
}

}  // namespace

int main(int argc, char** argv) {
  vellane::endWithParent(getppid());
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = speech::parseRequest(args);
  if (const auto* usage = std::get_if<speech::UsageError>(&parsed)) fail(usage->message, 64);
  const auto* request = std::get_if<speech::Request>(&parsed);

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
    case speech::Request::Kind::Listen:
      listen(engine, *request);
      break;
  }
  return 0;
}
