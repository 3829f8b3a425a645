/*
 * Turns the bytes of a descriptor into queue items, one per non-blank line. LineSource cuts the
 * input at line feeds, and the loop in run_command_reader checks, decodes and sends each line,
 * waiting whenever the queue is full. A line that fails to decode gives a notice and reading goes
 * on, whereas a failed read or invalid UTF-8 gives a notice and ends it. The loop's function owns
 * the sender, so returning from it closes the queue.
 */
#include "command_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "utf8.hpp"

namespace monitor {

namespace {

constexpr std::string_view kReadFailure = "failed reading command stream: ";

// Buffered reader over a descriptor that hands out whole lines.
class LineSource {
 public:
  explicit LineSource(int fd) : fd_(fd), buf_(64 * 1024) {}

  enum class Result { Line, End, Failed };

  // Reads up to and including the next line feed, or to the end of the input.
  Result next(std::string& line, int& error) {
    line.clear();
    for (;;) {
      if (start_ == end_) {
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          // A bad descriptor counts as the end of the input. A partial line is still handed over,
          // and the next call reports End.
          if (errno == EBADF) return line.empty() ? Result::End : Result::Line;
          error = errno;
          return Result::Failed;
        }
        if (n == 0) return line.empty() ? Result::End : Result::Line;
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* begin = buf_.data() + start_;
      const void* newline = std::memchr(begin, '\n', end_ - start_);
      if (newline != nullptr) {
        // The length includes the line feed, so an empty line comes back as one byte and is never
        // mistaken for the end.
        const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1;
        line.append(begin, len);
        start_ += len;
        return Result::Line;
      }
      line.append(begin, end_ - start_);
      start_ = end_;
    }
  }

 private:
  // Borrowed: nothing here closes it, so the caller must.
  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

std::string os_error_text(int error) {
  std::string text = std::strerror(error);
  text += " (os error ";
  text += std::to_string(error);
  text += ')';
  return text;
}

}  // namespace

void run_command_reader(int fd, QueueSender<QueueItem> sender) {
  LineSource source(fd);
  for (;;) {
    // A fresh buffer for every line: a long line's memory goes back once it
    // is handled.
    std::string line;
    int error = 0;
    const auto result = source.next(line, error);
    if (result == LineSource::Result::End) return;
    if (result == LineSource::Result::Failed) {
      sender.send(ErrorNotice{std::string(kReadFailure) + os_error_text(error)});
      return;
    }
    if (!utf8::is_valid(line)) {
      sender.send(ErrorNotice{std::string(kReadFailure) + "stream did not contain valid UTF-8"});
      return;
    }
    std::string_view text = line;
    // A carriage return goes only together with a line feed, and only one: "a\r\r\n" becomes
    // "a\r".
    if (!text.empty() && text.back() == '\n') {
      text.remove_suffix(1);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    }
    if (utf8::is_blank(text)) continue;

    auto decoded = decode_command(text);
    QueueItem item = std::holds_alternative<Command>(decoded)
                         ? QueueItem(std::move(std::get<Command>(decoded)))
                         : QueueItem(ErrorNotice{"invalid command: " + std::get<DecodeError>(decoded).description});
    if (!sender.send(std::move(item))) return;
  }
}

void start_command_reader(int fd, QueueSender<QueueItem> sender) {
  std::thread(run_command_reader, fd, std::move(sender)).detach();
}

}  // namespace monitor
