#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "output_writer.hpp"
#include "records.hpp"

namespace monitor {

// One serialiser per event kind. Each writes the event's JSON object (without
// the line feed) into the output buffer and returns the writer's failure, if
// any; the caller ends the line and flushes.
std::error_code write_hello(OutputWriter& out, std::uint32_t pid);
std::error_code write_error(OutputWriter& out, std::string_view code, std::string_view message, bool recoverable);
std::error_code write_snapshot(OutputWriter& out, const Snapshot& snapshot);
std::error_code write_history_chunk(OutputWriter& out, std::string_view request_id, bool done,
                                    std::span<const Snapshot> snapshots);
std::error_code write_process_table(OutputWriter& out, std::string_view request_id,
                                    std::span<const ProcessSummary> rows);
std::error_code write_process_table(OutputWriter& out, std::string_view request_id,
                                    std::span<const ProcessIdentity> rows);
std::error_code write_memory_pressure(OutputWriter& out, std::string_view request_id,
                                      std::optional<std::uint32_t> level);

// Ends the event with its line feed and puts the whole line out.
inline std::error_code end_event(OutputWriter& out) {
  out.put('\n');
  return out.flush();
}

// The words the hello event reports for the build's platform.
std::string_view build_platform();
std::string_view build_arch();

}  // namespace monitor
