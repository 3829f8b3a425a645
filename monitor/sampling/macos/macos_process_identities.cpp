// qm_process_identities on macOS: the kernel's table of all processes,
// through sysctl, read and picked apart by kernel_process_list.cpp.
#include <sys/sysctl.h>

#include <cerrno>

#include "kernel_process_list.hpp"
#include "process_identities.h"

static_assert(sizeof(struct kinfo_proc) == monitor::sampling::macos::kKinfoProcSize);

extern "C" int32_t qm_process_identities(void* context, qm_process_identity_callback callback) {
  using namespace monitor::sampling::macos;
  int mib[3] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
  auto list = read_process_list([&](void* buffer, std::size_t* size) {
    return sysctl(mib, 3, buffer, size, nullptr, 0) == 0 ? 0 : errno;
  });
  if (!list) return -1;
  for_each_identity(*list, [&](const IdentityRecord& row) {
    callback(context, row.pid, row.ppid, row.pgid, row.startTimeMicros, row.name);
  });
  return 0;
}
