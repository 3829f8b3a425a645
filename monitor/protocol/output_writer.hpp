#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace monitor {

// The monitor's 8192-byte buffered writer over a file descriptor. After the
// first failed write it keeps the failure and drops everything further, so
// a serialiser can write on and return error() at its end.
class OutputWriter {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit OutputWriter(int fd) : fd_(fd) {}
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  void put(char c) {
    if (len_ == kCapacity && !drain()) return;
    buf_[len_++] = c;
  }
  void append(std::string_view text);

  // Writes out whatever is buffered.
  std::error_code flush();
  std::error_code error() const { return error_; }

 private:
  bool drain();
  bool write_all(const char* data, std::size_t size);

  int fd_;
  std::size_t len_ = 0;
  std::error_code error_;
  std::array<char, kCapacity> buf_;
};

}  // namespace monitor
