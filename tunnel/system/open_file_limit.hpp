#pragma once

namespace tunnel {

// A desktop application's children start with its low soft limit on open
// files (256 on macOS), and every session costs the tunnel several
// descriptors: the soft limit is raised to the hard one (on macOS at most
// OPEN_MAX) before anything sizes itself by it. The Go runtime of the
// tailnet node raises it too, as every Go program does; this makes it the
// program's own decision, whichever part starts first.
void raiseOpenFileLimit();

}  // namespace tunnel
