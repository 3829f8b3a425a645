#pragma once

#include <sys/types.h>

namespace vellane {

// Sends this process SIGTERM when `parent` ends, so that a program whose host
// crashed shuts down as if the host had stopped it: a tunnel does not serve
// SSH on the network for nobody, a recogniser does not burn the cores.
// `parent` is the parent pid read first thing in main (a parent gone before
// main began cannot be told from a reaper); one gone by the time of the call
// is caught too. Called once the program's SIGTERM handling is in place.
void endWithParent(pid_t parent);

}  // namespace vellane
