#pragma once

namespace vellane {

// Sends this process SIGTERM once the reader of `fd` (a pipe or socket the
// host reads the program's output from) has closed its end, so that a host
// that stops listening ends the program at once rather than at its next
// write. Output to a file or a terminal is never closed this way.
void endWhenOutputCloses(int fd);

}  // namespace vellane
