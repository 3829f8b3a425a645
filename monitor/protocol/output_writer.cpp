/*
 * Collects output in a fixed buffer and passes it to write() when the buffer is full or flush() is
 * called. The first failure is stored, and later calls return early because of it.
 */
#include "output_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace monitor {

void OutputWriter::append(std::string_view text) {
  if (error_) return;
  if (text.size() > kCapacity - len_) {
    if (!drain()) return;
    // The buffer is empty by now, so writing long text directly keeps the order.
    if (text.size() >= kCapacity) {
      write_all(text.data(), text.size());
      return;
    }
  }
  std::memcpy(buf_.data() + len_, text.data(), text.size());
  len_ += text.size();
}

std::error_code OutputWriter::flush() {
  drain();
  return error_;
}

bool OutputWriter::drain() {
  if (error_) return false;
  const std::size_t len = len_;
  len_ = 0;
  return write_all(buf_.data(), len);
}

bool OutputWriter::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    // write() may take fewer bytes than asked, so the loop continues with the rest.
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::error_code(errno, std::system_category());
      return false;
    }
    if (n == 0) {
      error_ = std::make_error_code(std::errc::io_error);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace monitor
