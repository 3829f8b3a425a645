#pragma once

namespace speech {

// Ends the program when the process that started it ends: a host that
// crashed mid-transcription must not leave the recogniser burning the cores.
// Called first thing in main, while the parent is still the one that started
// the program.
void endWithParent();

}  // namespace speech
