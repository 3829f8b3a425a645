/*
 * Counts running transcriptions through advisory file locks. The constructor keeps the first slot
 * file it can lock exclusively, and running() probes the other slots with a shared lock that fails
 * while a holder lives.
 */
#include "shared_cores.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace speech::whisper_backend {

namespace {

std::filesystem::path slotPath(const std::filesystem::path& folder, int slot) {
  return folder / (".running-" + std::to_string(slot));
}

}  // namespace

SharedCores::SharedCores(const std::filesystem::path& folder) : folder_(folder) {
  if (folder.empty()) return;
  for (int slot = 0; slot < kSlots && fd_ < 0; ++slot) {
    const int fd = ::open(slotPath(folder, slot).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;  // the folder is not usable
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      slot_ = slot;
    } else {
      ::close(fd);
    }
  }
}

SharedCores::~SharedCores() {
  // Closing the descriptor drops the lock; the file stays behind for the next holder.
  if (fd_ >= 0) ::close(fd_);
}

int SharedCores::running() const {
  int count = 1;
  for (int slot = 0; slot < kSlots && !folder_.empty(); ++slot) {
    // A fresh descriptor would conflict with this object's own lock and count it twice.
    if (slot == slot_) continue;
    const int fd = ::open(slotPath(folder_, slot).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A slot whose lock cannot be shared is held by a running transcription.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) ++count;
    ::close(fd);
  }
  return count;
}

}  // namespace speech::whisper_backend
