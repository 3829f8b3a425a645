#pragma once

// A program on a new pseudo-terminal: the leader of a new session whose
// controlling terminal, standard input, output and error are the PTY.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "unique_fd.hpp"

namespace tunnel {

struct PtyShell {
  UniqueFd pty;         // the master side, non-blocking
  pid_t pid = -1;       // also the process group
  UniqueFd exitNotice;  // readable once the program has ended
};

// Starts `program` (argument zero its path, no other argument) with the
// environment `env` on a PTY of `cols` by `rows`. Fails, with nothing left
// running, when the PTY cannot be made or the program cannot be executed.
Result<PtyShell> startOnPty(const std::string& program, const std::vector<std::string>& env, unsigned cols,
                            unsigned rows);

// Sets the PTY's window size (pixel sizes zero).
void resizePty(int pty, unsigned cols, unsigned rows);

// Waits for the program and reaps it: 0 for status 0, its exit status
// otherwise, -1 when a signal ended it, 1 when the wait failed.
int reapProgram(pid_t pid);

}  // namespace tunnel
