/*
 * Copies bytes at an offset into the caller's buffer, from memory or a file descriptor; reaching
 * the end gives a short count, not an error. readExactly() turns a short count into false.
 */
#include "byte_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace speech::whisper_backend {

Expected<std::size_t> MemorySource::read(std::uint64_t offset, std::span<std::uint8_t> into) {
  if (offset >= bytes_.size()) return std::size_t{0};
  const std::size_t count = std::min<std::uint64_t>(into.size(), bytes_.size() - offset);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), count, into.begin());
  return count;
}

Expected<std::size_t> FileSource::read(std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size() && offset + done < size_) {
    // One pread may give fewer bytes than asked, so the loop goes on from `done`.
    const ssize_t n = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FrameworkError{std::string("The audio file could not be read: ") + std::strerror(errno)};
    // The file ended before the size given at construction; the bytes so far are returned.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Expected<bool> readExactly(ByteSource& source, std::uint64_t offset, std::size_t count, std::vector<std::uint8_t>& out) {
  // `out` keeps this length even when false is returned.
  out.resize(count);
  auto read = source.read(offset, out);
  if (auto* error = std::get_if<FrameworkError>(&read)) return std::move(*error);
  return std::get<std::size_t>(read) == count;
}

}  // namespace speech::whisper_backend
