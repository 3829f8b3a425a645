#pragma once

// What the container readers read from: bytes at offsets, with the length
// known. The readers do no I/O of their own, so that a test or a fuzz target
// hands them bytes in memory and the program hands them a file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "speech_framework.hpp"

namespace speech::whisper_backend {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `into` from `offset` on; fewer bytes only where the source ends.
  virtual Expected<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
  virtual std::uint64_t size() const = 0;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Expected<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> into) override;
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A regular file's bytes, read with pread through a descriptor it does not own.
class FileSource : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  Expected<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> into) override;
  std::uint64_t size() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// Reads exactly `count` bytes at `offset` into `out`; false where the source
// ends first.
Expected<bool> readExactly(ByteSource& source, std::uint64_t offset, std::size_t count, std::vector<std::uint8_t>& out);

}  // namespace speech::whisper_backend
