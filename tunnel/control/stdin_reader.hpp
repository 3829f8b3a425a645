#pragma once

#include <optional>
#include <string>

#include "result.hpp"
#include "shutdown_context.hpp"

namespace tunnel {

// Where the standard-input reader puts what it reads.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Waits for room; false when the reader should stop.
  virtual bool pushLine(std::string line, const ShutdownContext& shutdown) = 0;
  // The input ended; with an error when reading failed.
  virtual void inputEnded(std::optional<Error> error) = 0;
};

inline constexpr std::size_t kMaxLine = 1024 * 1024;

// Reads lines (a carriage return before the line feed dropped, the last line
// without a line feed counted), trims them, skips empty ones and hands the
// others on. A line longer than 1 MiB ends the reading with an error.
void readStdinLines(int fd, LineSink& sink, const ShutdownContext& shutdown);

// Runs readStdinLines on a detached thread.
void startStdinReader(int fd, LineSink& sink, const ShutdownContext& shutdown);

}  // namespace tunnel
