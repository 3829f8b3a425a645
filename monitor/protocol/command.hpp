#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records.hpp"

namespace monitor {

// The nine kinds, in the fixed order of the protocol (the array form of a
// command assigns its elements in this order's field lists).
enum class CommandKind : std::uint8_t {
  Configure,
  SetExternalProcesses,
  SetSampleInterval,
  SetStreaming,
  SampleNow,
  ProcessTable,
  ReadHistory,
  MemoryPressure,
  Shutdown,
};

// One decoded command. Only the fields of its kind carry meaning; the others
// keep their defaults. `externalProcesses` holds `externalProcesses` of
// Configure and `processes` of SetExternalProcesses.
struct Command {
  CommandKind kind = CommandKind::Shutdown;
  std::uint32_t version = 0;
  std::uint32_t rootPid = 0;
  std::uint64_t sampleIntervalMs = 0;
  std::vector<ExternalProcess> externalProcesses;
  bool enabled = false;
  std::string requestId;
  bool identities = false;
  std::uint64_t windowMs = 0;

  bool operator==(const Command&) const = default;
};

// Either the command or the description of why the line is not one.
struct DecodeError {
  std::string description;
};
using DecodeResult = std::variant<Command, DecodeError>;

// Decodes one input line (without its line terminator, valid UTF-8).
DecodeResult decode_command(std::string_view line);

}  // namespace monitor
