/*
 * Cuts a byte stream into lines and hands them to a sink until the input ends, a read fails, a
 * line is too long or the sink refuses one. The first three are reported through inputEnded; a
 * refusal just returns.
 */
#include "stdin_reader.hpp"

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "text.hpp"

namespace tunnel {

void readStdinLines(int fd, LineSink& sink, const ShutdownContext& shutdown) {
  std::vector<char> buf(64 * 1024);
  std::string line;
  const auto deliver = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view trimmed = trimSpace(raw);
    if (trimmed.empty()) return true;
    return sink.pushLine(std::string(trimmed), shutdown);
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      sink.inputEnded(Error{std::string("read /dev/stdin: ") + std::strerror(errno)});
      return;
    }
    if (n == 0) {
      if (!line.empty() && !deliver(line)) return;
      sink.inputEnded(std::nullopt);
      return;
    }
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        // No line feed yet: the piece stays in line, and the next read continues it.
        line.append(chunk);
        chunk = {};
      } else {
        line.append(chunk.substr(0, newline));
        chunk.remove_prefix(newline + 1);
        // Leaves line uncleared so that the check after the loop sees it. 1048575 bytes plus the
        // line feed pass; 1048576 do not.
        if (line.size() >= kMaxLine) break;
        if (!deliver(line)) return;
        line.clear();
        continue;
      }
    }
    // A line (with its line feed) must fit in 1 MiB.
    if (line.size() >= kMaxLine) {
      sink.inputEnded(Error{"token too long"});
      return;
    }
  }
}

void startStdinReader(int fd, LineSink& sink, const ShutdownContext& shutdown) {
  // The detached thread keeps references, so sink and shutdown must outlive it.
  std::thread(readStdinLines, fd, std::ref(sink), std::cref(shutdown)).detach();
}

}  // namespace tunnel
