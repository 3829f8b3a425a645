/*
 * Checks which snapshots a SampleHistory keeps, the totals it tracks and the lines it answers
 * with. Each test pushes snapshots built by at(), whose stamps play the clock, then reads the
 * state back through size(), the totals, stamps() or answer_lines(). Trimming happens during the
 * push, so the order of the pushes decides what is left. Several inputs sit exactly on a limit and
 * are followed by one that goes a step past it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "events.hpp"
#include "sample_history.hpp"

namespace monitor {
namespace {

// The stamp doubles as the sequence number, so a snapshot can be found in an answer by either. The
// texts are 4, 6 and 5 bytes long, which the expected size estimate relies on.
Snapshot at(std::uint64_t ms, std::size_t processes = 0) {
  Snapshot s;
  s.sequence = ms;
  s.sampledAtUnixMs = ms;
  for (std::size_t i = 0; i < processes; ++i) {
    ProcessEntry p;
    p.pid = static_cast<std::uint32_t>(i + 1);
    p.name = "node";
    p.command = "claude";
    p.status = "Sleep";
    s.processes.push_back(p);
  }
  return s;
}

// Reads through the widest possible window, so the list is the whole content, oldest first.
std::vector<std::uint64_t> stamps(const SampleHistory& h) {
  std::vector<std::uint64_t> out;
  for (const Snapshot& s : h.snapshots_in_window(0, UINT64_MAX)) out.push_back(s.sampledAtUnixMs);
  return out;
}

std::vector<std::string> answer_lines(const SampleHistory& h, std::uint64_t window, std::uint64_t now) {
  std::FILE* file = std::tmpfile();
  OutputWriter out(fileno(file));
  EXPECT_FALSE(h.write_answer(out, "h1", window, now));
  // The writer wrote through the descriptor, which shares its offset with the FILE; without the
  // rewind the reading would start at the end.
  std::rewind(file);
  std::vector<std::string> lines;
  std::string line;
  for (int c; (c = std::fgetc(file)) != EOF;) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  std::fclose(file);
  // Text left over here would mean that the last line came without its newline.
  EXPECT_TRUE(line.empty());
  return lines;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SampleHistory, StoresCopiesWithoutRequestIdAndTracksTotals) {
  SampleHistory h;
  Snapshot s = at(1000, 2);
  s.requestId = "r";
  // External processes count as entries too: 2 + 1 = 3.
  s.externalProcesses = {{9, 5}};
  h.push_snapshot(s);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_FALSE(h.snapshots_in_window(0, 2000)[0].requestId);
  EXPECT_EQ(h.entry_total(), 3u);
  // 144 for the snapshot, 144 + 15 bytes of text for each of the two processes, 24 for the
  // external one: 486.
  EXPECT_EQ(h.estimated_bytes(), 144u + 2 * (144 + 4 + 6 + 5) + 24);
}

TEST(SampleHistory, CountAndAgeLimits) {
  SampleHistory h;
  // The stamps span only 3600 ms, so it is the count and not the age that drops the first one.
  for (std::uint64_t i = 0; i < 3601; ++i) h.push_snapshot(at(10000000 + i));
  EXPECT_EQ(h.size(), 3600u);
  EXPECT_EQ(stamps(h).front(), 10000001u);

  SampleHistory aged;
  aged.push_snapshot(at(1000));
  aged.push_snapshot(at(2000));
  aged.push_snapshot(at(1000 + 3600000));  // exactly one hour after the oldest: kept
  EXPECT_EQ(stamps(aged), (std::vector<std::uint64_t>{1000, 2000, 3601000}));
  // The snapshot at 1000 is now 3600001 ms old, one past the limit; the one at 2000 is 3599001 ms
  // old and stays.
  aged.push_snapshot(at(1001 + 3600000));
  EXPECT_EQ(stamps(aged), (std::vector<std::uint64_t>{2000, 3601000, 3601001}));
  aged.push_snapshot(at(2000 + 7200000));
  EXPECT_EQ(stamps(aged), (std::vector<std::uint64_t>{7202000}));
}

TEST(SampleHistory, EntryAndSizeLimits) {
  SampleHistory h;
  h.push_snapshot(at(1, 10000));
  // Exactly 20000 entries, which is still allowed; the next push makes 20001 and costs the oldest
  // snapshot.
  h.push_snapshot(at(2, 10000));
  EXPECT_EQ(h.size(), 2u);
  h.push_snapshot(at(3, 1));
  EXPECT_EQ(stamps(h), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(h.entry_total(), 10001u);

  h.push_snapshot(at(4, 20001));  // alone over the limit: nothing is left
  EXPECT_EQ(h.size(), 0u);
  EXPECT_EQ(h.entry_total(), 0u);
  EXPECT_EQ(h.estimated_bytes(), 0u);

  // Over 64 MiB by size estimate alone: few entries with very long names.
  SampleHistory big;
  Snapshot heavy = at(10, 1);
  // 40 MiB fits under the limit once, but two such names make 80 MiB.
  heavy.processes[0].name = std::string(40 * 1024 * 1024, 'n');
  big.push_snapshot(heavy);
  heavy.sampledAtUnixMs = 11;
  big.push_snapshot(heavy);
  EXPECT_EQ(stamps(big), (std::vector<std::uint64_t>{11}));
}

TEST(SampleHistory, ClockGoingBackRemovesLaterSnapshots) {
  SampleHistory h;
  for (std::uint64_t t : {1000000, 1100000, 1200000, 1300000}) h.push_snapshot(at(t));
  // The new stamp is 1150000, so the two later ones go and the order stays ascending.
  h.push_snapshot(at(1300000 - 600000 + 450000));  // the clock went back ten minutes
  EXPECT_EQ(stamps(h), (std::vector<std::uint64_t>{1000000, 1100000, 1150000}));
  h.push_snapshot(at(500000));
  EXPECT_EQ(stamps(h), (std::vector<std::uint64_t>{500000}));
  EXPECT_EQ(h.entry_total(), 0u);
  EXPECT_EQ(h.estimated_bytes(), 144u);
}

TEST(SampleHistory, WindowBoundsAreInclusiveAndCappedAtAnHour) {
  SampleHistory h;
  const std::uint64_t base = 1000000000;
  for (std::uint64_t t : {base, base + 1, base + 3540000, base + 3599999, base + 3600000}) h.push_snapshot(at(t));
  ASSERT_EQ(h.size(), 5u);
  const auto count = [&](std::uint64_t window, std::uint64_t now) {
    const auto lines = answer_lines(h, window, now);
    EXPECT_EQ(lines.size(), 1u);
    return count_of(lines.at(0), "\"type\":\"snapshot\"");
  };
  const std::uint64_t now = base + 3600000;
  EXPECT_EQ(count(UINT64_MAX, now), 5u);  // from exactly one hour back, inclusive
  // The window starts at base + 1, which leaves out the snapshot at base.
  EXPECT_EQ(count(3599999, now), 4u);
  EXPECT_EQ(count(60000, now), 3u);
  EXPECT_EQ(count(0, now), 1u);            // this millisecond only
  EXPECT_EQ(count(UINT64_MAX, now + 1), 4u);  // capped at one hour
  // Stamped after now (the clock went back since): not returned.
  EXPECT_EQ(count(60000, base + 3599999), 2u);
}

TEST(SampleHistory, AnswersInChunksOf32) {
  SampleHistory h;
  EXPECT_EQ(answer_lines(h, 60000, 5000),
            (std::vector<std::string>{R"({"version":3,"type":"historyChunk","requestId":"h1","done":true,"snapshots":[]})"}));

  for (std::uint64_t i = 1; i <= 33; ++i) h.push_snapshot(at(1000 + i));
  // The window is longer than the clock value itself, so its start must stop at zero instead of
  // wrapping; all 33 are found.
  auto lines = answer_lines(h, 60000, 2000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("done":false)"), std::string::npos);
  EXPECT_EQ(count_of(lines[0], "\"type\":\"snapshot\""), 32u);
  EXPECT_NE(lines[1].find(R"("done":true)"), std::string::npos);
  EXPECT_EQ(count_of(lines[1], "\"type\":\"snapshot\""), 1u);
  EXPECT_NE(lines[1].find(R"("sequence":1033,)"), std::string::npos);
  EXPECT_EQ(count_of(lines[0] + lines[1], "requestId"), 2u);  // only the chunks' own

  SampleHistory exactly;
  for (std::uint64_t i = 1; i <= 32; ++i) exactly.push_snapshot(at(1000 + i));
  // A full last chunk carries the done mark itself; no empty chunk follows it.
  lines = answer_lines(exactly, 60000, 2000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("done":true)"), std::string::npos);
}

}  // namespace
}  // namespace monitor
