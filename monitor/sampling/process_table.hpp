#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace monitor::sampling {

// What a refresh reads beyond the basic readings (pid, parent, start and run
// time, state), which every refresh takes. The name, when asked for, is read
// when a process is first seen.
enum Reading : unsigned {
  kReadCpu = 1u << 0,
  kReadDiskIo = 1u << 1,
  kReadMemory = 1u << 2,
  kReadArguments = 1u << 3,
  kReadName = 1u << 4,
};
using Readings = unsigned;

// One process as the process-table facility holds it.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;         // 0: no parent
  std::uint64_t startTimeSec = 0;   // seconds since the Unix epoch
  // The kernel's own record of the start, which no setting of the wall
  // clock moves: what tells two processes of one pid apart, also between
  // tables (clock ticks since boot on Linux).
  std::uint64_t startIdentity = 0;
  std::uint64_t runTimeSec = 0;
  std::string name;                 // file name of the executable, as bytes
  std::vector<std::string> arguments;
  std::string status;               // state word ("Sleep", "Run", "Unknown(n)", ...)
  float cpuPercent = 0;             // percent of one CPU since this process's previous CPU reading
  std::uint64_t cpuTimeMs = 0;      // user plus system time since the start
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t diskReadBytes = 0;
  std::uint64_t diskWrittenBytes = 0;
  // The process has not run since the table's previous refresh of it: what
  // only running changes is as read then (Linux, one thread).
  bool idle = false;
};

// The platform's process table. A refresh removes every process it does not
// see; afterwards the table holds exactly the listed (or all) processes that
// exist and could be read. A process enters only when the path of its
// executable can be learned; a pid that comes back with another start time is
// a new process.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  virtual void refresh_all(Readings readings) = 0;
  // `idle` (sorted): processes known not to have run since this table's
  // last refresh; of those it holds, only the memory is read again.
  virtual void refresh_pids(std::span<const std::uint32_t> pids, Readings readings,
                            std::span<const std::uint32_t> idle = {}) = 0;
  // Refreshes the processes of `roots` and all their descendants, found
  // through the kernel's lists of each task's children, without reading the
  // rest of the system; afterwards the table holds exactly the processes
  // reached. Those lists may miss a child that is being created or
  // re-parented while they are read; with `scan_all` the system's whole
  // process list is also searched for descendants they missed. False, with
  // the table unchanged, where the system keeps no such lists.
  virtual bool refresh_descendants(std::span<const std::uint32_t> roots, Readings readings, bool scan_all) = 0;
  virtual std::size_t count() const = 0;
  // The processes of the system, counted as a refresh of all of them counts
  // them, at the last refresh that listed them all (refresh_all, or
  // refresh_descendants with `scan_all`); 0 when that listing failed, none
  // before any.
  virtual std::optional<std::size_t> system_count() const = 0;
  virtual void for_each(const std::function<void(const ProcessInfo&)>& visit) const = 0;
  virtual const ProcessInfo* find(std::uint32_t pid) const = 0;
};

using ProcessTableFactory = std::function<std::unique_ptr<ProcessTable>()>;

// The backend of the platform the program is built for.
std::unique_ptr<ProcessTable> make_platform_process_table();

// Why the platform's processes cannot be read at all (Linux without /proc
// mounted), if they cannot.
std::optional<std::string> process_table_unavailable();

}  // namespace monitor::sampling
