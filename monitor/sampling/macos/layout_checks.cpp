// The record layouts written down by hand in this folder, checked against
// the SDK's own structs wherever the macOS build compiles: a wrong offset
// fails the build, not a listing on a user's Mac.
#include <sys/proc_info.h>
#include <sys/sysctl.h>

#include <cstddef>

#include "kernel_process_list.hpp"

namespace monitor::sampling::macos {

using namespace kinfo_proc_offsets;

static_assert(sizeof(kinfo_proc) == kKinfoProcSize);
static_assert(offsetof(kinfo_proc, kp_proc.p_un.__p_starttime.tv_sec) == kStartSeconds);
static_assert(offsetof(kinfo_proc, kp_proc.p_un.__p_starttime.tv_usec) == kStartMicros);
static_assert(sizeof(kinfo_proc::kp_proc.p_un.__p_starttime.tv_sec) == 8);
static_assert(sizeof(kinfo_proc::kp_proc.p_un.__p_starttime.tv_usec) == 4);
static_assert(offsetof(kinfo_proc, kp_proc.p_pid) == kPid);
static_assert(offsetof(kinfo_proc, kp_proc.p_comm) == kName);
static_assert(sizeof(kinfo_proc::kp_proc.p_comm) == kNameSize);
static_assert(offsetof(kinfo_proc, kp_eproc.e_ppid) == kParent);
static_assert(offsetof(kinfo_proc, kp_eproc.e_pgid) == kGroup);

}  // namespace monitor::sampling::macos
