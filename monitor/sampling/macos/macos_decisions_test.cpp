// The macOS backend's decisions, with recorded byte blocks and numbers.
#include <gtest/gtest.h>

#include <fstream>

#include <cerrno>
#include <cstring>

#include "kernel_process_list.hpp"
#include "process_readings.hpp"

namespace monitor::sampling::macos {
namespace {

// An argument block as KERN_PROCARGS2 lays it out.
std::string block(std::int32_t argc, std::string_view rest) {
  std::string out(sizeof argc, '\0');
  std::memcpy(out.data(), &argc, sizeof argc);
  out.append(rest);
  return out;
}

TEST(MacArgumentBlock, RecordedAndDamagedBlocks) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    bool parses;
    std::string path;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      // node running an agent, with the path padded to a word and the environment after the arguments
      {block(3, "/usr/local/bin/node\0\0\0\0\0node\0/opt/agent/cli.js\0--type=renderer\0HOME=/Users/u\0PATH=/bin\0"s), true,
       "/usr/local/bin/node", {"node", "/opt/agent/cli.js", "--type=renderer"}},
      {block(1, "/bin/zsh\0-zsh\0"s), true, "/bin/zsh", {"-zsh"}},
      // an empty first argument after the padding is an argument, not more padding
      {block(3, "/bin/prog\0\0\0\0\0\0\0\0a\0b\0HOME=/x\0"s), true, "/bin/prog", {"", "a", "b"}},
      {block(2, "/bin/sh\0\0x\0HOME=/x\0"s), true, "/bin/sh", {"", "x"}},
      {block(0, "/sbin/launchd\0\0\0"s), true, "/sbin/launchd", {}},
      // the count says more arguments than the block holds: what is there counts
      {block(4, "/bin/sh\0sh\0-c\0"s), true, "/bin/sh", {"sh", "-c"}},
      // the last argument cut off by the end of the block
      {block(2, "/bin/sh\0sh\0-c ech"s), true, "/bin/sh", {"sh"}},
      // a path that the block cuts off still names the executable
      {block(1, "/Applications/Long"s), true, "/Applications/Long", {}},
      {block(-1, "/bin/sh\0sh\0"s), false, "", {}},
      {block(1, "\0\0\0sh\0"s), false, "", {}},
      {std::string("\x01\x00", 2), false, "", {}},
      {std::string(), false, "", {}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_argument_block(std::span<const char>(c.bytes.data(), c.bytes.size()));
    ASSERT_EQ(parsed.has_value(), c.parses) << c.path;
    if (!parsed) continue;
    EXPECT_EQ(parsed->executablePath, c.path);
    EXPECT_EQ(parsed->arguments, c.arguments) << c.path;
  }
  EXPECT_EQ(file_name("/usr/local/bin/node"), "node");
  EXPECT_EQ(file_name("launchd"), "launchd");
  EXPECT_EQ(file_name("/Applications/App.app/"), "");
}

TEST(MacStatusWords, BsdStatusAndThreadRunState) {
  struct Case {
    std::optional<std::uint32_t> bsd;
    std::optional<std::int32_t> thread;
    const char* word;
  };
  const Case cases[] = {
      {1, std::nullopt, "Idle"},     {2, 1, "Run"},          {2, 2, "Stop"},       {2, 3, "Sleep"},
      {2, 4, "Dead"},                {2, 5, "Parked"},       {2, 9, "Unknown(9)"}, {2, std::nullopt, "Run"},
      {3, 1, "Sleep"},               {4, std::nullopt, "Stop"}, {5, std::nullopt, "Zombie"},
      {7, std::nullopt, "Unknown(7)"}, {std::nullopt, std::nullopt, "Unknown(0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_word(c.bsd, c.thread), c.word);
}

TEST(MacTimes, TimeBaseRunTimeAndLimits) {
  EXPECT_EQ(units_to_ns(1000, 1, 1), 1000u);
  EXPECT_EQ(units_to_ns(24000000, 125, 3), 1000000000u);  // Apple silicon: 24 MHz ticks
  EXPECT_EQ(units_to_ns(UINT64_MAX, 125, 3), UINT64_MAX);  // saturates
  EXPECT_EQ(units_to_ns(UINT64_MAX, 1, 1), UINT64_MAX);
  EXPECT_EQ(units_to_ns(5, 1, 0), 0u);
  EXPECT_EQ(run_time_sec(1000, 400), 600u);
  EXPECT_EQ(run_time_sec(300, 400), 0u);
  EXPECT_EQ(run_time_sec(-1, 0), 0u);
}

// A kinfo_proc record with the fields the identity listing reads.
std::vector<std::byte> record(std::int32_t pid, std::int32_t ppid, std::int32_t pgid, std::int64_t sec, std::int32_t usec,
                              std::string_view name) {
  std::vector<std::byte> r(kKinfoProcSize, std::byte{0x5a});
  const auto put = [&](std::size_t at, const void* value, std::size_t size) { std::memcpy(r.data() + at, value, size); };
  put(0, &sec, 8);
  put(8, &usec, 4);
  put(40, &pid, 4);
  std::memset(r.data() + 243, 0, 17);
  put(243, name.data(), std::min<std::size_t>(name.size(), 17));
  put(560, &ppid, 4);
  put(564, &pgid, 4);
  return r;
}

TEST(MacKernelProcessList, RecordsAndTheirFields) {
  std::vector<std::byte> list;
  for (const auto& r : {record(0, 0, 0, 0, 0, "kernel_task"), record(1, 0, 1, 1, 5, "launchd"),
                        record(-3, 1, 1, 9, 9, "bogus"), record(412, 1, 412, -2, 999999, "seventeen-bytes!!"),
                        record(77, 412, 412, INT64_MAX, 3, "node")}) {
    list.insert(list.end(), r.begin(), r.end());
  }
  list.resize(list.size() + 100);  // a partial record at the end is ignored
  std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int64_t, std::string>> rows;
  for_each_identity(list, [&](const IdentityRecord& r) { rows.emplace_back(r.pid, r.ppid, r.pgid, r.startTimeMicros, r.name); });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], std::make_tuple(1, 0, 1, std::int64_t{1000005}, std::string("launchd")));
  EXPECT_EQ(rows[1], std::make_tuple(412, 1, 412, std::int64_t{-1000001}, std::string("seventeen-bytes!")));
  // Seconds times a million wrap in 64 bits.
  EXPECT_EQ(std::get<3>(rows[2]), static_cast<std::int64_t>(static_cast<std::uint64_t>(INT64_MAX) * 1000000u + 3u));

  std::vector<std::byte> short_list(kKinfoProcSize - 1);
  int calls = 0;
  for_each_identity(short_list, [&](const IdentityRecord&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(MacKernelProcessList, RecordsLaidOutByTheSdksOwnStruct) {
  // Two kinfo_proc records as the SDK's own struct lays them out: compiled
  // for aarch64-macos from testdata/kinfo_proc_records.c and taken from the
  // object file (scripts/check-macos.sh makes them again and compares).
  std::ifstream in(VELLANE_KINFO_PROC_RECORDS);
  std::string hex, line;
  while (std::getline(in, line)) hex += line;
  std::vector<std::byte> list;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    list.push_back(static_cast<std::byte>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  }
  ASSERT_EQ(list.size(), 2 * kKinfoProcSize);
  std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int64_t, std::string>> rows;
  for_each_identity(list, [&](const IdentityRecord& r) { rows.emplace_back(r.pid, r.ppid, r.pgid, r.startTimeMicros, r.name); });
  // The second record, pid 0, is skipped; a name of all 17 bytes is cut to 16.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], std::make_tuple(4242, 1, 4240, std::int64_t{1700000000123456}, std::string("seventeen-bytes-")));
}

TEST(MacKernelProcessList, SizeQueryRoomAndRetries) {
  // The list grows twice between the size query and the fill, then fits.
  int fills = 0;
  std::size_t asked = 0;
  auto list = read_process_list([&](void* buffer, std::size_t* size) {
    if (buffer == nullptr) {
      *size = 2 * kKinfoProcSize;
      return 0;
    }
    asked = *size;
    if (++fills < 3) return ENOMEM;
    *size = 2 * kKinfoProcSize;
    return 0;
  });
  ASSERT_TRUE(list);
  EXPECT_EQ(fills, 3);
  EXPECT_EQ(asked, 34 * kKinfoProcSize);  // 32 records of room
  EXPECT_EQ(list->size(), 2 * kKinfoProcSize);

  fills = 0;
  EXPECT_FALSE(read_process_list([&](void* buffer, std::size_t* size) {
    if (buffer == nullptr) return (*size = kKinfoProcSize), 0;
    ++fills;
    return ENOMEM;
  }));
  EXPECT_EQ(fills, 3);
  EXPECT_FALSE(read_process_list([](void* buffer, std::size_t* size) {
    if (buffer == nullptr) return (*size = kKinfoProcSize), 0;
    return EPERM;
  }));
  EXPECT_FALSE(read_process_list([](void*, std::size_t*) { return EINVAL; }));
}

}  // namespace
}  // namespace monitor::sampling::macos
