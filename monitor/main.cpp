#include <unistd.h>

#include <cerrno>

int main() {
  // Until the control loop exists the monitor answers nothing: it drains its
  // input and ends with it, as it does after its last command.
  char buf[4096];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}
