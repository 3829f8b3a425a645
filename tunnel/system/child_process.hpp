#pragma once

// The parts of starting a program on a PTY that differ between Linux and
// macOS.
#include <sys/types.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "unique_fd.hpp"

namespace tunnel {

// forkpty(3): a child on a new PTY of `size`, `master` its other side.
pid_t forkOnPty(int& master, const winsize& size);

// In the child: closes every descriptor above standard error but
// `errorPipe` (which closes with the exec). Allocates nothing.
void closeInheritedDescriptors(int errorPipe);

// A descriptor that polls readable once the process has ended.
UniqueFd exitNoticeFor(pid_t pid);

// A pipe whose ends close on exec.
bool closeOnExecPipe(int ends[2]);

}  // namespace tunnel
