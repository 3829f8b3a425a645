#pragma once

// The kernel's table of all processes as sysctl (CTL_KERN, KERN_PROC,
// KERN_PROC_ALL) gives it on macOS: an array of 648-byte kinfo_proc
// records. Reading it and picking the identity fields out of the records
// needs no macOS call, so it is compiled and tested everywhere; the backend
// passes in the sysctl query.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace monitor::sampling::macos {

inline constexpr std::size_t kKinfoProcSize = 648;

// Byte offsets of the fields read within a kinfo_proc record (checked
// against the SDK's struct where it is compiled: layout_checks.cpp).
namespace kinfo_proc_offsets {
inline constexpr std::size_t kStartSeconds = 0;  // kp_proc.p_starttime.tv_sec
inline constexpr std::size_t kStartMicros = 8;   // kp_proc.p_starttime.tv_usec
inline constexpr std::size_t kPid = 40;          // kp_proc.p_pid
inline constexpr std::size_t kName = 243;        // kp_proc.p_comm
inline constexpr std::size_t kNameSize = 17;
inline constexpr std::size_t kParent = 560;  // kp_eproc.e_ppid
inline constexpr std::size_t kGroup = 564;   // kp_eproc.e_pgid
}  // namespace kinfo_proc_offsets

// One query of the list: with `buffer` null it reports the size the list
// needs in `size`; otherwise it fills the buffer of `size` bytes and sets
// `size` to what it filled. 0 on success, else the errno value.
using ListQuery = std::function<int(void* buffer, std::size_t* size)>;

// The list, filled into a buffer 32 records larger than the size query
// said; a fill that fails with ENOMEM (the list grew) is tried again, three
// fills at most. Nothing on any other failure.
std::optional<std::vector<std::byte>> read_process_list(const ListQuery& query);

struct IdentityRecord {
  std::int32_t pid;
  std::int32_t ppid;
  std::int32_t pgid;
  std::int64_t startTimeMicros;  // wrapping 64-bit arithmetic
  const char* name;              // NUL-terminated, at most 16 bytes; valid during the visit
};

// Every whole record with a pid of at least 1, in the kernel's order.
void for_each_identity(std::span<std::byte> list, const std::function<void(const IdentityRecord&)>& visit);

}  // namespace monitor::sampling::macos
