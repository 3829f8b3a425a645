#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace monitor {

inline constexpr std::uint32_t kProtocolVersion = 3;

struct ExternalProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> startTimeMs;

  bool operator==(const ExternalProcess&) const = default;
};

enum class ElectronRole : std::uint8_t { None, Renderer, Gpu };
enum class IoSemantics : std::uint8_t { Storage, AllIo };

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint64_t startTimeMs = 0;
  std::uint64_t runTimeMs = 0;
  std::string name;
  std::string command;
  ElectronRole electronRole = ElectronRole::None;
  std::string status;
  float cpuPercent = 0;
  std::uint64_t cpuTimeMs = 0;
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t ioReadBytes = 0;
  std::uint64_t ioWriteBytes = 0;
  IoSemantics ioSemantics = IoSemantics::Storage;
};

// One sample. Its version is always kProtocolVersion and its type "snapshot";
// both are written by the serialiser rather than stored.
struct Snapshot {
  std::uint64_t sequence = 0;
  std::uint64_t sampledAtUnixMs = 0;
  std::uint64_t collectionDurationMicros = 0;
  std::uint64_t scannedProcessCount = 0;
  std::uint64_t retainedProcessCount = 0;
  std::uint64_t inaccessibleProcessCount = 0;
  std::optional<std::string> requestId;
  std::vector<ExternalProcess> externalProcesses;
  std::vector<ProcessEntry> processes;
};

// Basic row of the process listing.
struct ProcessSummary {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string name;
};

// Identity row of the process listing.
struct ProcessIdentity {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::int32_t pgid = 0;
  std::int64_t startTimeMicros = 0;
  std::string name;
};

}  // namespace monitor
