#pragma once

// What the recogniser backend asks of the operating system and gets from
// Linux and macOS in different ways (linux_platform.cpp, macos_platform.cpp).
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <optional>

namespace speech::whisper_backend {

// This program's own file, or nothing when the system cannot say.
std::filesystem::path programPath();

// The folder for the user's application data: XDG_DATA_HOME or
// ~/.local/share on Linux, ~/Library/Application Support on macOS.
std::filesystem::path userDataFolder();

// A file's last modification and last status change.
struct timespec modifiedAt(const struct stat& st);
struct timespec changedAt(const struct stat& st);

// The CPUs the recogniser's threads should count on: those the process may
// run on (Linux), or the performance cores (macOS, whose efficiency cores
// would hold lock-step threads back).
int usableCpus();
// The CPU time the process may use, in CPUs (a cgroup's quota), if limited.
std::optional<double> cpuQuota();
// Threads of other processes ready to run now (the kernel's count of
// runnable tasks, less the caller), when the system says; asked between
// windows, when the caller is this process's only running thread.
std::optional<int> othersRunnable();

// Asks the scheduler to favour the calling thread and the threads it starts
// later, as work the user waits for: on Linux short turns on a CPU (the
// recogniser's threads wait on each other at every step, and when every core
// is busy a thread that waits less for its turn holds the others up less);
// on macOS the user-initiated class of service, which keeps them off the
// efficiency cores. Best effort.
void preferShortTurns();

}  // namespace speech::whisper_backend
