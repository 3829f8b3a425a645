/*
 * Checks the exact bytes of each serialised event by running the serialiser through an
 * `OutputWriter` onto a temporary file and comparing what is read back with literal JSON. Most
 * tests therefore fix key order, omitted keys and number forms all at once, so a change to the
 * output format shows up here as a mismatch. The larger cases are searched for fragments instead.
 * The last test swaps the file for a pipe with no reader, to follow a failed write through the
 * writer's stored error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "events.hpp"
#include "json_writer.hpp"

namespace monitor {
namespace {

// Runs a serialiser against a real file and returns the bytes that reached it.
std::string render(const std::function<std::error_code(OutputWriter&)>& serialise) {
  std::FILE* file = std::tmpfile();
  OutputWriter out(fileno(file));
  EXPECT_FALSE(serialise(out));
  // An event shorter than the 8192-byte buffer has not reached the file yet, so the flush must
  // come before the read. A `std::error_code` converts to false on success, hence EXPECT_FALSE.
  EXPECT_FALSE(out.flush());
  std::string bytes;
  // The writer moved the file offset through the descriptor, which the stream shares; reading from
  // there would give nothing.
  std::rewind(file);
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) bytes.append(buf, n);
  std::fclose(file);
  return bytes;
}

// `electronRole` and `ioSemantics` keep their defaults, None and Storage, so a test sets them only
// where they matter.
ProcessEntry entry(std::uint32_t pid, std::string name) {
  ProcessEntry p;
  p.pid = pid;
  p.ppid = 1;
  p.startTimeMs = 1700000000000;
  p.runTimeMs = 5000;
  p.name = name;
  p.command = name;
  p.status = "Sleep";
  // 12.5 is exact in binary, so the expected text has no rounding in it.
  p.cpuPercent = 12.5f;
  p.cpuTimeMs = 250;
  p.residentBytes = 4096;
  p.virtualBytes = 8192;
  p.ioReadBytes = 1;
  p.ioWriteBytes = 2;
  return p;
}

TEST(Events, Hello) {
  // `VELLANE_VERSION` has to be a string literal, because it is joined to its neighbours at
  // compile time.
  const std::string expected = R"({"version":3,"type":"hello","sidecarVersion":")" VELLANE_VERSION
                               R"(","sidecarPid":4242,"platform":")" +
                               std::string(build_platform()) + R"(","arch":")" + std::string(build_arch()) +
                               R"(","capabilities":{"cumulativeCpuTime":true,"currentCpuPercent":true,)"
                               R"("residentMemory":true,"virtualMemory":true,"ioBytes":true,"processStartTime":true,)"
                               R"("processTree":true,"processIdentities":true}})";
  EXPECT_EQ(render([](OutputWriter& o) { return write_hello(o, 4242); }), expected);
  // The comparison above takes the platform from the same function on its expected side, so only
  // this line pins the word itself.
  EXPECT_EQ(build_platform(), "linux");
}

TEST(Events, Error) {
  EXPECT_EQ(render([](OutputWriter& o) {
              return write_error(o, "protocol-mismatch", "unsupported protocol version 2; expected 3", false);
            }),
            R"({"version":3,"type":"error","code":"protocol-mismatch",)"
            R"("message":"unsupported protocol version 2; expected 3","recoverable":false})");
}

TEST(Events, SnapshotKeyOrderRolesAndRequestId) {
  Snapshot s;
  s.sequence = 7;
  s.sampledAtUnixMs = 1700000001234;
  s.collectionDurationMicros = 900;
  s.scannedProcessCount = 300;
  s.retainedProcessCount = 2;
  s.inaccessibleProcessCount = 1;
  s.requestId = "req-1";
  // A missing start time keeps its key and is written as null, whereas a missing `requestId` drops
  // the key altogether.
  s.externalProcesses = {{55, 1700000000000}, {56, std::nullopt}};
  s.processes = {entry(10, "node"), entry(11, "Electron Helper")};
  // The first process stays at None, and its expected text has no `electronRole` key at all.
  s.processes[1].electronRole = ElectronRole::Renderer;
  s.processes[1].cpuPercent = 0;
  s.processes[1].ioSemantics = IoSemantics::AllIo;

  const std::string first =
      R"({"pid":10,"ppid":1,"startTimeMs":1700000000000,"runTimeMs":5000,"name":"node","command":"node",)"
      R"("status":"Sleep","cpuPercent":12.5,"cpuTimeMs":250,"residentBytes":4096,"virtualBytes":8192,)"
      R"("ioReadBytes":1,"ioWriteBytes":2,"ioSemantics":"storage"})";
  const std::string second =
      R"({"pid":11,"ppid":1,"startTimeMs":1700000000000,"runTimeMs":5000,"name":"Electron Helper",)"
      R"("command":"Electron Helper","electronRole":"renderer","status":"Sleep","cpuPercent":0.0,)"
      R"("cpuTimeMs":250,"residentBytes":4096,"virtualBytes":8192,"ioReadBytes":1,"ioWriteBytes":2,)"
      R"("ioSemantics":"all-io"})";
  const std::string head =
      R"({"version":3,"type":"snapshot","sequence":7,"sampledAtUnixMs":1700000001234,)"
      R"("collectionDurationMicros":900,"scannedProcessCount":300,"retainedProcessCount":2,)"
      R"("inaccessibleProcessCount":1,)";
  // Head and tail are split exactly where `requestId` belongs, so the same two pieces serve with
  // and without it.
  const std::string tail = R"("externalProcesses":[{"pid":55,"startTimeMs":1700000000000},)"
                           R"({"pid":56,"startTimeMs":null}],"processes":[)" +
                           first + "," + second + "]}";

  EXPECT_EQ(render([&](OutputWriter& o) { return write_snapshot(o, s); }), head + R"("requestId":"req-1",)" + tail);
  s.requestId.reset();
  EXPECT_EQ(render([&](OutputWriter& o) { return write_snapshot(o, s); }), head + tail);

  Snapshot gpu;
  gpu.processes = {entry(1, "gpu")};
  gpu.processes[0].electronRole = ElectronRole::Gpu;
  EXPECT_NE(render([&](OutputWriter& o) { return write_snapshot(o, gpu); })
                .find(R"("command":"gpu","electronRole":"gpu","status":"Sleep")"),
            std::string::npos);
}

TEST(Events, StringEscapes) {
  ProcessEntry p = entry(1, "a\"b\\c\td\x01" "e\x7f\xce\xb1\xe6\x97\xa5/\b\f\n\r\x1f");
  Snapshot s;
  s.processes = {p};
  const std::string json = render([&](OutputWriter& o) { return write_snapshot(o, s); });
  EXPECT_NE(json.find(R"("name":"a\"b\\c\td\u0001e)" "\x7f\xce\xb1\xe6\x97\xa5" R"(/\b\f\n\r\u001f")"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find('\n'), std::string::npos);
}

TEST(Events, Float32Forms) {
  // The neighbours around each switch of form matter most: 0.000001 (exponent -6) is positional
  // and 1.5e-7 is not; 1e12 is positional and 1e13 is not. Whole numbers gain ".0" only in
  // positional form. The smallest denormal is about 1.4e-45, but "1e-45" already reads back as the
  // same float.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {100.0f, "100.0"},
      {12.5f, "12.5"},
      {0.5f, "0.5"},
      {0.000031f, "0.000031"},
      {0.000001f, "0.000001"},
      {1.5e-7f, "1.5e-7"},
      {3e20f, "3e+20"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1234567.0f, "1234567.0"},
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {-2.75f, "-2.75"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::nanf(""), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::format_f32(value), text) << value;
}

TEST(Events, HistoryChunks) {
  Snapshot s;
  s.sequence = 1;
  EXPECT_EQ(render([](OutputWriter& o) { return write_history_chunk(o, "h", true, {}); }),
            R"({"version":3,"type":"historyChunk","requestId":"h","done":true,"snapshots":[]})");
  std::vector<Snapshot> two(2, s);
  // Inside a chunk each snapshot is still a complete event, with its own version and type.
  const std::string one =
      R"({"version":3,"type":"snapshot","sequence":1,"sampledAtUnixMs":0,"collectionDurationMicros":0,)"
      R"("scannedProcessCount":0,"retainedProcessCount":0,"inaccessibleProcessCount":0,)"
      R"("externalProcesses":[],"processes":[]})";
  EXPECT_EQ(render([&](OutputWriter& o) { return write_history_chunk(o, "h", false, two); }),
            R"({"version":3,"type":"historyChunk","requestId":"h","done":false,"snapshots":[)" + one + "," + one +
                "]}");
}

TEST(Events, ProcessTablesAndMemoryPressure) {
  // 4294967295 is the largest 32-bit pid; passing through a signed 32-bit type would turn it into
  // -1.
  std::vector<ProcessSummary> basic = {{1, 0, "init"}, {4294967295u, 1, "x"}};
  EXPECT_EQ(render([&](OutputWriter& o) { return write_process_table(o, "p", basic); }),
            R"({"version":3,"type":"processTable","requestId":"p","processes":[{"pid":1,"ppid":0,"name":"init"},)"
            R"({"pid":4294967295,"ppid":1,"name":"x"}]})");
  std::vector<ProcessIdentity> identities = {{-5, -1, 7, -1000005, "kworker"}, {2, 1, 2, 1000005, "b"}};
  EXPECT_EQ(render([&](OutputWriter& o) { return write_process_table(o, "i", identities); }),
            R"({"version":3,"type":"processTable","requestId":"i","processes":[)"
            R"({"pid":-5,"ppid":-1,"pgid":7,"startTimeMicros":-1000005,"name":"kworker"},)"
            R"({"pid":2,"ppid":1,"pgid":2,"startTimeMicros":1000005,"name":"b"}]})");
  // The span's type is spelled out because a bare {} would not say which kind of row is meant.
  EXPECT_EQ(render([](OutputWriter& o) { return write_process_table(o, "e", std::span<const ProcessSummary>{}); }),
            R"({"version":3,"type":"processTable","requestId":"e","processes":[]})");
  EXPECT_EQ(render([](OutputWriter& o) { return write_memory_pressure(o, "m", std::nullopt); }),
            R"({"version":3,"type":"memoryPressure","requestId":"m","level":null})");
  EXPECT_EQ(render([](OutputWriter& o) { return write_memory_pressure(o, "m", 4); }),
            R"({"version":3,"type":"memoryPressure","requestId":"m","level":4})");
}

TEST(Events, LargeEventsPassThroughTheBufferWhole) {
  Snapshot s;
  // Names run from 0 to 39 bytes (pid 40 has an empty one), so buffer boundaries fall at varying
  // places within the records.
  for (std::uint32_t pid = 1; pid <= 500; ++pid) s.processes.push_back(entry(pid, std::string(pid % 40, 'n')));
  s.processes[250].name = std::string(20000, 'L');  // longer than the buffer on its own
  const std::string json = render([&](OutputWriter& o) { return write_snapshot(o, s); });
  EXPECT_GT(json.size(), 3 * OutputWriter::kCapacity);
  EXPECT_EQ(json.rfind("]}"), json.size() - 2);
  EXPECT_NE(json.find("\"name\":\"" + std::string(20000, 'L') + "\""), std::string::npos);
  std::size_t count = 0;
  // The opening quote in the pattern keeps "ppid" from matching, and there are no external
  // processes, so each hit is one process entry. Lost or repeated buffer contents would upset the
  // count.
  for (std::size_t at = json.find("\"pid\":"); at != std::string::npos; at = json.find("\"pid\":", at + 1)) ++count;
  EXPECT_EQ(count, 500u);
}

TEST(Events, WriteFailureIsReturnedAndLatched) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With no read end left, a write to the pipe fails with EPIPE.
  close(fds[0]);
  // By default SIGPIPE would end the test program before the write could return its error.
  std::signal(SIGPIPE, SIG_IGN);
  OutputWriter out(fds[1]);
  EXPECT_FALSE(write_hello(out, 1));  // still in the buffer
  const auto error = out.flush();
  EXPECT_EQ(error, std::errc::broken_pipe);
  // This event would fit in the buffer, so the error returned is the one kept from the failed
  // flush.
  EXPECT_EQ(write_error(out, "c", "m", true), std::errc::broken_pipe);
  // `OutputWriter` has no destructor that closes its descriptor; the caller still owns it.
  close(fds[1]);
}

}  // namespace
}  // namespace monitor
