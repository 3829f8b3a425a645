// The monitor's command decoder and event writer, each next to nlohmann/json
// doing the nearest equivalent work: parsing the same lines, and dumping the
// same snapshot content.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command.hpp"
#include "events.hpp"

namespace {

// The list is a function-local static, built on the first call and reused after it, so both
// parsers see identical strings and later iterations pay nothing for building them.
const std::vector<std::string>& command_lines() {
  static const std::vector<std::string> lines = {
      R"({"type":"configure","version":3,"rootPid":4242,"sampleIntervalMs":1000,)"
      R"("externalProcesses":[{"pid":5100,"startTimeMs":1765900000000},{"pid":5101,"startTimeMs":null}]})",
      R"({"type":"setStreaming","version":3,"enabled":true})",
      R"({"type":"sampleNow","version":3,"requestId":"sample-8f14e45f-ceea-467f-a0e6-3c1b4e1c2a77"})",
      R"({"type":"processTable","version":3,"requestId":"table-17","identities":true})",
      R"({"type":"readHistory","version":3,"requestId":"history-3","windowMs":3600000})",
      R"({"type":"setExternalProcesses","version":3,"processes":[{"pid":1},{"pid":2,"startTimeMs":1765900000000},)"
      R"({"pid":3,"startTimeMs":1765900001000}]})",
  };
  return lines;
}

void BM_DecodeCommand(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& line : command_lines()) {
      // DoNotOptimize makes the result count as used; without it the compiler could drop decoding
      // work whose outcome nobody reads.
      auto result = monitor::decode_command(line);
      benchmark::DoNotOptimize(result);
      bytes += line.size();
    }
  }
  // The library expects the total over all iterations and turns it into a rate, which makes this
  // figure comparable with the one from BM_NlohmannParse.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DecodeCommand);

void BM_NlohmannParse(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& line : command_lines()) {
      auto value = nlohmann::json::parse(line);
      benchmark::DoNotOptimize(value);
      bytes += line.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_NlohmannParse);

monitor::Snapshot snapshot_of_500() {
  monitor::Snapshot s;
  s.sequence = 1234;
  s.sampledAtUnixMs = 1765900000123;
  s.collectionDurationMicros = 4200;
  s.scannedProcessCount = 812;
  s.retainedProcessCount = 500;
  // One entry has a start time and one has none, so both the number and the null form are written.
  s.externalProcesses = {{5100, 1765900000000}, {5101, std::nullopt}};
  for (std::uint32_t i = 0; i < 500; ++i) {
    monitor::ProcessEntry p;
    p.pid = 10000 + i;
    // Each parent has up to four children: i = 4 to 7 get ppid 10001, the pid of entry 1. Entry 0
    // is set apart because 0 / 4 would make it its own parent.
    p.ppid = i == 0 ? 1 : 10000 + i / 4;
    p.startTimeMs = 1765890000000 + i * 1000ull;
    // Start time and run time add up to 1765900000000 for each entry. The smallest run time, at i
    // = 499, is 9501000, so the unsigned subtraction cannot wrap.
    p.runTimeMs = 10000000 - i * 1000ull;
    p.name = i % 3 == 0 ? "node" : "Code Helper (Renderer)";
    p.command = i % 3 == 0 ? "claude" : p.name;
    // Only i % 3 == 1 gets a role, so about a third of the entries carry the optional electronRole
    // field; those with i % 3 == 2 share the renderer's name but not its role.
    p.electronRole = i % 3 == 1 ? monitor::ElectronRole::Renderer : monitor::ElectronRole::None;
    p.status = i % 7 == 0 ? "Run" : "Sleep";
    p.cpuPercent = static_cast<float>(i % 100) * 0.731f;
    p.cpuTimeMs = 123456 + i;
    p.residentBytes = 150000000 + i * 4096ull;
    p.virtualBytes = 4000000000ull + i;
    p.ioReadBytes = i * 1000ull;
    p.ioWriteBytes = i * 300ull;
    s.processes.push_back(p);
  }
  return s;
}

// ordered_json keeps keys in the order they are inserted, so the order of these assignments is the
// order of the dumped text.
nlohmann::ordered_json to_nlohmann(const monitor::Snapshot& s) {
  nlohmann::ordered_json j;
  j["version"] = 3;
  j["type"] = "snapshot";
  j["sequence"] = s.sequence;
  j["sampledAtUnixMs"] = s.sampledAtUnixMs;
  j["collectionDurationMicros"] = s.collectionDurationMicros;
  j["scannedProcessCount"] = s.scannedProcessCount;
  j["retainedProcessCount"] = s.retainedProcessCount;
  j["inaccessibleProcessCount"] = s.inaccessibleProcessCount;
  // Use this reference only until the next key is added to j: ordered_json keeps its members in a
  // vector, and growing it can move them.
  auto& external = j["externalProcesses"] = nlohmann::ordered_json::array();
  for (const auto& e : s.externalProcesses) {
    // A braced list of pairs that each start with a string becomes a JSON object, and a missing
    // start time becomes null.
    external.push_back({{"pid", e.pid}, {"startTimeMs", e.startTimeMs ? nlohmann::ordered_json(*e.startTimeMs) : nullptr}});
  }
  auto& processes = j["processes"] = nlohmann::ordered_json::array();
  for (const auto& p : s.processes) {
    nlohmann::ordered_json e;
    e["pid"] = p.pid;
    e["ppid"] = p.ppid;
    e["startTimeMs"] = p.startTimeMs;
    e["runTimeMs"] = p.runTimeMs;
    e["name"] = p.name;
    e["command"] = p.command;
    if (p.electronRole == monitor::ElectronRole::Renderer) e["electronRole"] = "renderer";
    e["status"] = p.status;
    e["cpuPercent"] = p.cpuPercent;
    e["cpuTimeMs"] = p.cpuTimeMs;
    e["residentBytes"] = p.residentBytes;
    e["virtualBytes"] = p.virtualBytes;
    e["ioReadBytes"] = p.ioReadBytes;
    e["ioWriteBytes"] = p.ioWriteBytes;
    e["ioSemantics"] = "storage";
    processes.push_back(std::move(e));
  }
  return j;
}

// Each iteration covers formatting, the newline and the flush to /dev/null, so output does not
// pile up in the writer from one iteration to the next. The snapshot is built before the loop and
// stays out of the timing.
void BM_WriteSnapshot500(benchmark::State& state) {
  const monitor::Snapshot s = snapshot_of_500();
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  monitor::OutputWriter out(devnull);
  for (auto _ : state) {
    benchmark::DoNotOptimize(monitor::write_snapshot(out, s));
    out.put('\n');
    benchmark::DoNotOptimize(out.flush());
  }
  close(devnull);
}
BENCHMARK(BM_WriteSnapshot500);

void BM_NlohmannDumpSnapshot500(benchmark::State& state) {
  // The conversion to a JSON tree happens before the loop, so only dump() is timed, including the
  // new string it allocates on each pass.
  const auto j = to_nlohmann(snapshot_of_500());
  for (auto _ : state) {
    std::string text = j.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannDumpSnapshot500);

}  // namespace

BENCHMARK_MAIN();
