#pragma once

#include <sys/types.h>

namespace tunnel {

// Sends this process SIGTERM when `parent` ends, so that a tunnel whose host
// crashed shuts down as if the host had stopped it, instead of serving SSH
// on the network for nobody. `parent` is the parent pid read first thing in
// main; a parent already gone by now is caught too. Called once the SIGTERM
// handler is in place.
void endWithParent(pid_t parent);

}  // namespace tunnel
