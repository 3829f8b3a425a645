/*
 * Serialises the monitor's events as JSON text straight into the OutputWriter, with keys and
 * punctuation as literals and values passed through the json writers. A public writer opens its
 * object with open_event, or with open_answer when the event must carry a request id, then appends
 * its own fields and closes the object. No step checks for failure on the way; the writer's error
 * is read once at the end. The output buffer is the only shared state, so one event must be
 * finished before the next is opened.
 */
#include "events.hpp"

#include "json_writer.hpp"

namespace monitor {

namespace {

using json::write_string;
using json::write_u64;

// `{"version":3,"type":"<type>"`
void open_event(OutputWriter& out, std::string_view type) {
  // The object is left open: later field literals bring their own leading comma, and the caller
  // owes the closing brace.
  out.append("{\"version\":3,\"type\":");
  write_string(out, type);
}

// Writes a complete object, closing brace included, so that it can stand as an array element; the
// comma between entries is the caller's.
void write_entry(OutputWriter& out, const ProcessEntry& p) {
  out.append("{\"pid\":");
  write_u64(out, p.pid);
  out.append(",\"ppid\":");
  write_u64(out, p.ppid);
  out.append(",\"startTimeMs\":");
  write_u64(out, p.startTimeMs);
  out.append(",\"runTimeMs\":");
  write_u64(out, p.runTimeMs);
  out.append(",\"name\":");
  write_string(out, p.name);
  out.append(",\"command\":");
  write_string(out, p.command);
  // A process with neither role gets no electronRole key at all, so a role added to the enum stays
  // out of the output until it has a line here.
  if (p.electronRole == ElectronRole::Renderer) out.append(",\"electronRole\":\"renderer\"");
  if (p.electronRole == ElectronRole::Gpu) out.append(",\"electronRole\":\"gpu\"");
  out.append(",\"status\":");
  write_string(out, p.status);
  out.append(",\"cpuPercent\":");
  json::write_f32(out, p.cpuPercent);
  out.append(",\"cpuTimeMs\":");
  write_u64(out, p.cpuTimeMs);
  out.append(",\"residentBytes\":");
  write_u64(out, p.residentBytes);
  out.append(",\"virtualBytes\":");
  write_u64(out, p.virtualBytes);
  out.append(",\"ioReadBytes\":");
  write_u64(out, p.ioReadBytes);
  out.append(",\"ioWriteBytes\":");
  write_u64(out, p.ioWriteBytes);
  // Both arms carry the entry's closing brace, and every value other than Storage is reported as
  // all-io.
  out.append(p.ioSemantics == IoSemantics::Storage ? ",\"ioSemantics\":\"storage\"}" : ",\"ioSemantics\":\"all-io\"}");
}

// Serves single snapshot events and the elements of a history chunk alike, so each snapshot inside
// a chunk repeats its own version and type.
void write_snapshot_object(OutputWriter& out, const Snapshot& s) {
  open_event(out, "snapshot");
  out.append(",\"sequence\":");
  write_u64(out, s.sequence);
  out.append(",\"sampledAtUnixMs\":");
  write_u64(out, s.sampledAtUnixMs);
  out.append(",\"collectionDurationMicros\":");
  write_u64(out, s.collectionDurationMicros);
  out.append(",\"scannedProcessCount\":");
  write_u64(out, s.scannedProcessCount);
  out.append(",\"retainedProcessCount\":");
  write_u64(out, s.retainedProcessCount);
  out.append(",\"inaccessibleProcessCount\":");
  write_u64(out, s.inaccessibleProcessCount);
  // An absent id drops the key, unlike an absent startTimeMs below, which is written as null.
  if (s.requestId) {
    out.append(",\"requestId\":");
    write_string(out, *s.requestId);
  }
  out.append(",\"externalProcesses\":[");
  for (std::size_t i = 0; i < s.externalProcesses.size(); ++i) {
    const ExternalProcess& e = s.externalProcesses[i];
    // The separating comma is part of the opening literal from the second element on: pids 7
    // (start 120) and 9 (start unknown) give
    // [{"pid":7,"startTimeMs":120},{"pid":9,"startTimeMs":null}], and an empty list gives [].
    out.append(i == 0 ? "{\"pid\":" : ",{\"pid\":");
    write_u64(out, e.pid);
    out.append(",\"startTimeMs\":");
    if (e.startTimeMs) {
      write_u64(out, *e.startTimeMs);
    } else {
      out.append("null");
    }
    out.put('}');
  }
  out.append("],\"processes\":[");
  for (std::size_t i = 0; i < s.processes.size(); ++i) {
    if (i != 0) out.put(',');
    write_entry(out, s.processes[i]);
  }
  out.append("]}");
}

void open_answer(OutputWriter& out, std::string_view type, std::string_view request_id) {
  open_event(out, type);
  out.append(",\"requestId\":");
  write_string(out, request_id);
}

// A processTable event; each row is `{"pid":`, what write_ids writes, then
// the name.
template <class Row, class WriteIds>
std::error_code write_table(OutputWriter& out, std::string_view request_id, std::span<const Row> rows,
                            WriteIds write_ids) {
  open_answer(out, "processTable", request_id);
  out.append(",\"processes\":[");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.append(i == 0 ? "{\"pid\":" : ",{\"pid\":");
    // The callback must begin with the bare pid value and end without a comma, since the literals
    // on either side supply the punctuation: pid 5 with ppid 1 yields {"pid":5,"ppid":1 before the
    // name follows.
    write_ids(rows[i]);
    out.append(",\"name\":");
    write_string(out, rows[i].name);
    out.put('}');
  }
  out.append("]}");
  return out.error();
}

}  // namespace

std::string_view build_platform() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

// Fixed at compile time; any target that does not define __aarch64__ is reported as x86_64.
std::string_view build_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

std::error_code write_hello(OutputWriter& out, std::uint32_t pid) {
  open_event(out, "hello");
  // VELLANE_VERSION is joined to its neighbours as a string literal and bypasses write_string, so
  // it must be a quoted literal with nothing in it that JSON would need escaped.
  out.append(",\"sidecarVersion\":\"" VELLANE_VERSION "\",\"sidecarPid\":");
  write_u64(out, pid);
  out.append(",\"platform\":");
  write_string(out, build_platform());
  out.append(",\"arch\":");
  write_string(out, build_arch());
  // The capabilities are the same constants on every platform; the last two braces close the
  // capabilities and then the event.
  out.append(
      ",\"capabilities\":{\"cumulativeCpuTime\":true,\"currentCpuPercent\":true,\"residentMemory\":true,"
      "\"virtualMemory\":true,\"ioBytes\":true,\"processStartTime\":true,\"processTree\":true,"
      "\"processIdentities\":true}}");
  return out.error();
}

std::error_code write_error(OutputWriter& out, std::string_view code, std::string_view message, bool recoverable) {
  open_event(out, "error");
  out.append(",\"code\":");
  write_string(out, code);
  out.append(",\"message\":");
  write_string(out, message);
  out.append(",\"recoverable\":");
  json::write_bool(out, recoverable);
  out.put('}');
  return out.error();
}

std::error_code write_snapshot(OutputWriter& out, const Snapshot& snapshot) {
  write_snapshot_object(out, snapshot);
  return out.error();
}

// `done` is the caller's statement and is not derived from the span; an empty span still makes a
// valid chunk with "snapshots":[].
std::error_code write_history_chunk(OutputWriter& out, std::string_view request_id, bool done,
                                    std::span<const Snapshot> snapshots) {
  open_answer(out, "historyChunk", request_id);
  out.append(",\"done\":");
  json::write_bool(out, done);
  out.append(",\"snapshots\":[");
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    if (i != 0) out.put(',');
    write_snapshot_object(out, snapshots[i]);
  }
  out.append("]}");
  return out.error();
}

std::error_code write_process_table(OutputWriter& out, std::string_view request_id,
                                    std::span<const ProcessSummary> rows) {
  return write_table(out, request_id, rows, [&](const ProcessSummary& row) {
    write_u64(out, row.pid);
    out.append(",\"ppid\":");
    write_u64(out, row.ppid);
  });
}

// The row type of the span picks the overload. Both send the type processTable, so only pgid and
// startTimeMicros tell these rows from the summary ones.
std::error_code write_process_table(OutputWriter& out, std::string_view request_id,
                                    std::span<const ProcessIdentity> rows) {
  return write_table(out, request_id, rows, [&](const ProcessIdentity& row) {
    // Signed output keeps a value of -1 as -1; converted to an unsigned 64-bit number it would
    // read 18446744073709551615.
    json::write_i64(out, row.pid);
    out.append(",\"ppid\":");
    json::write_i64(out, row.ppid);
    out.append(",\"pgid\":");
    json::write_i64(out, row.pgid);
    out.append(",\"startTimeMicros\":");
    json::write_i64(out, row.startTimeMicros);
  });
}

std::error_code write_memory_pressure(OutputWriter& out, std::string_view request_id,
                                      std::optional<std::uint32_t> level) {
  open_answer(out, "memoryPressure", request_id);
  out.append(",\"level\":");
  // Tests for presence, not for zero: a level of 0 is written as 0, and null means that there is
  // no reading.
  if (level) {
    write_u64(out, *level);
  } else {
    out.append("null");
  }
  out.put('}');
  return out.error();
}

}  // namespace monitor
