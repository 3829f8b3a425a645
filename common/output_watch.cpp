#include "output_watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#ifdef __linux__
#include <poll.h>
#else
#include <sys/event.h>
#endif

namespace vellane {

#ifdef __linux__

void endWhenOutputCloses(int fd) {
  // Polled for no event at all, a pipe or socket still reports an error or a
  // hang-up: the reader went away. A thread of its own, which waits for
  // nothing else.
  std::thread([fd] {
    pollfd output{fd, 0, 0};
    for (;;) {
      const int n = ::poll(&output, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if ((output.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

#else

void endWhenOutputCloses(int fd) {
  // Darwin's poll reports nothing for no events, so kqueue's write filter
  // waits instead, with a low-water mark no buffer reaches, so that it fires
  // for the reader's end (EV_EOF). A socket caps the mark at its buffer's
  // size and then fires when its buffer has emptied, edge-triggered; a
  // short pause after such a wake-up keeps a busy socket from spinning the
  // thread. A thread of its own, which waits for nothing else.
  const int queue = ::kqueue();
  if (queue < 0) return;
  struct kevent watch;
  EV_SET(&watch, fd, EVFILT_WRITE, EV_ADD | EV_CLEAR, NOTE_LOWAT, INT_MAX, nullptr);
  if (::kevent(queue, &watch, 1, nullptr, 0, nullptr) != 0) {
    ::close(queue);
    return;
  }
  std::thread([queue] {
    for (;;) {
      struct kevent fired;
      const int n = ::kevent(queue, nullptr, 0, &fired, 1, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n > 0 && (fired.flags & EV_EOF) != 0) {
        ::kill(::getpid(), SIGTERM);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::close(queue);
  }).detach();
}

#endif

}  // namespace vellane
