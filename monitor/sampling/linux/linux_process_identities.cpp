// qm_process_identities on Linux: the kernel's process list from /proc, in
// the order the kernel lists it, with each process's stat record.
#include <string>
#include <vector>

#include "proc_files.hpp"
#include "process_identities.h"

namespace {

using namespace monitor::sampling::linux_proc;

struct Row {
  std::int32_t pid;
  std::int32_t ppid;
  std::int32_t pgid;
  std::int64_t startMicros;
  std::string name;
};

// Reads every row first, so that a failure leaves the callback uncalled.
bool read_rows(std::vector<Row>& rows) {
  UniqueFd proc = open_proc();
  if (!proc.valid()) return false;
  std::string text;
  if (!read_file_at(proc.get(), "stat", text)) return false;
  const auto system = parse_system_stat(text);
  if (!system) return false;
  const std::uint64_t ticks = clock_ticks_per_second();

  std::vector<std::uint32_t> pids;
  if (!list_pids(proc.get(), pids)) return false;
  for (const std::uint32_t pid : pids) {
    if (pid > INT32_MAX) continue;
    char path[64];
    // A process that ended since the listing is simply not there.
    if (!read_file_at(proc.get(), pid_path(path, pid, "stat"), text)) continue;
    const auto stat = parse_pid_stat(text);
    if (!stat) continue;
    // Microseconds since the epoch, in wrapping arithmetic as the kernel
    // record's seconds and microseconds would give.
    const std::uint64_t micros = system->bootTimeSec * 1000000u + stat->starttime * 1000000u / ticks;
    std::string name = stat->comm.substr(0, 16);
    rows.push_back({static_cast<std::int32_t>(pid), stat->ppid, stat->pgrp, static_cast<std::int64_t>(micros),
                    std::move(name)});
  }
  return true;
}

}  // namespace

extern "C" int32_t qm_process_identities(void* context, qm_process_identity_callback callback) {
  std::vector<Row> rows;
  if (!read_rows(rows)) return -1;
  for (const Row& row : rows) callback(context, row.pid, row.ppid, row.pgid, row.startMicros, row.name.c_str());
  return 0;
}
