#ifndef MONITOR_SAMPLING_PROCESS_IDENTITIES_H
#define MONITOR_SAMPLING_PROCESS_IDENTITIES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per process: context, pid, parent pid, process group id, start
   time in microseconds since the Unix epoch, and the kernel's short command
   name (valid only during the call). */
typedef void (*qm_process_identity_callback)(void* context, int32_t pid, int32_t ppid, int32_t pgid,
                                             int64_t start_time_micros, const char* name);

/* Lists every process of the system in the kernel's order. Returns 0 on
   success; -1, without calling the callback, when the list cannot be read. */
int32_t qm_process_identities(void* context, qm_process_identity_callback callback);

#ifdef __cplusplus
}
#endif

#endif
