/*
 * Carries raw PCM from a descriptor to the recogniser across two threads: the reader appends to
 * bytes_, and take swaps the bytes out, then frames and converts them outside the lock. One
 * condition variable serves both directions: new bytes or the end of input wake the taker, freed
 * room or a stop wakes the reader. The destructor uses both stopping_ and the wake pipe, since the
 * reader may be blocked on the condition variable or in poll.
 */
#include "pcm_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace speech::whisper_backend {

Expected<std::unique_ptr<PcmStream>> PcmStream::open(int fd, const PcmFormat& format) {
  auto rate = ToRecogniserRate::make(format.rate);
  if (auto* error = std::get_if<FrameworkError>(&rate)) return FrameworkError{"The audio input " + error->description};
  int wake[2];
  if (::pipe(wake) != 0) return FrameworkError{std::string("Could not read the audio input: ") + std::strerror(errno)};
  UniqueFd wakeRead(wake[0]);
  UniqueFd wakeWrite(wake[1]);
  ::fcntl(wake[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(wake[1], F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<PcmStream>(new PcmStream(fd, format, std::move(std::get<std::unique_ptr<ToRecogniserRate>>(rate)),
                                                  std::move(wakeRead), std::move(wakeWrite)));
}

// reader_ is declared last, so the thread starts only after the mutex, buffer and pipe it uses are
// constructed.
PcmStream::PcmStream(int fd, const PcmFormat& format, std::unique_ptr<ToRecogniserRate> rate, UniqueFd wakeRead,
                     UniqueFd wakeWrite)
    : fd_(fd),
      format_(format),
      framer_(format.encoding),
      rate_(std::move(rate)),
      wakeRead_(std::move(wakeRead)),
      wakeWrite_(std::move(wakeWrite)),
      reader_([this] { read(); }) {}

PcmStream::~PcmStream() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  const char stop = 0;
  while (::write(wakeWrite_.get(), &stop, 1) < 0 && errno == EINTR) {
  }
  reader_.join();
}

void PcmStream::read() {
  std::vector<unsigned char> piece(64 * 1024);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The limit is checked before a read, so bytes_ can pass it by less than one piece.
      changed_.wait(lock, [&] { return stopping_ || bytes_.size() < kMostWaiting; });
      if (stopping_) return;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      readError_ = std::strerror(errno);
      ended_ = true;
      changed_.notify_all();
      return;
    }
    // Tested before fd_, so a stop wins even while input is ready.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fd_, piece.data(), piece.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    std::lock_guard lock(mutex_);
    if (n < 0) readError_ = std::strerror(errno);
    if (n <= 0) {
      ended_ = true;
    } else {
      bytes_.insert(bytes_.end(), piece.begin(), piece.begin() + n);
    }
    changed_.notify_all();
    if (n <= 0) return;
  }
}

Expected<bool> PcmStream::take(std::vector<float>& out) {
  std::vector<unsigned char> bytes;
  bool last = false;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !bytes_.empty() || ended_; });
    // The swap gives the reader its whole allowance back. As ended_ is read under the same lock, a
    // true last means no bytes follow these.
    bytes.swap(bytes_);
    last = ended_;
    if (!readError_.empty()) return FrameworkError{"Could not read the audio input: " + readError_};
    changed_.notify_all();
  }
  samples_.clear();
  framer_.push(bytes, samples_);
  if (last) {
    if (auto error = framer_.finish()) return FrameworkError{*error};
  }
  if (auto error = rate_->convert(samples_.data(), samples_.size(), last, out)) return *error;
  return !last;
}

std::size_t PcmStream::waiting() const {
  std::lock_guard lock(mutex_);
  // For example, 16000 bytes of S16le at 8000 Hz are 8000 samples, or one second, reported as
  // 16000.
  const double seconds = static_cast<double>(bytes_.size() / framer_.sampleBytes()) / format_.rate;
  return static_cast<std::size_t>(seconds * kRecogniserRate);
}

bool PcmStream::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace speech::whisper_backend
