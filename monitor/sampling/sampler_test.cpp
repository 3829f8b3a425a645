// The sampler's logic against a scripted process table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <memory>

#include "sampler.hpp"

namespace monitor {
namespace {

using sampling::ProcessInfo;

// The system as the fake tables see it; tests change it between refreshes.
struct FakeSystem {
  // Ordered by pid, so the tables visit the processes in that order however a test adds them.
  std::map<std::uint32_t, ProcessInfo> processes;
  // Start-time shift of the targeted tables, pids they fail to read, and
  // pids that a new process holds by the time they read it.
  std::int64_t targetedShift = 0;
  // Only refresh_pids drops these, so the tree walk still finds such a process and the targeted
  // reading then loses it, as if it had ended in between.
  std::set<std::uint32_t> unreadableInTargeted;
  std::set<std::uint32_t> reusedInTargeted;
  int tablesMade = 0;
  // Makes refresh_all hold nothing and count zero. The walk in refresh_descendants still works;
  // only the count it takes in a scan becomes zero.
  bool listingFails = false;
  // Children lists: whether the system keeps them, and children they miss
  // (found only by a search of the whole process list).
  bool childrenLists = true;
  std::set<std::uint32_t> missedByChildrenLists;
  // Counts the scans asked of refresh_descendants; refresh_all does not add to it.
  int fullScans = 0;
};

// A refresh copies entries out of the shared system, so a change made by a test shows only after
// the next one. The full and the targeted table are both of this type; which refresh method is
// called decides which of the scripted faults apply.
class FakeTable : public sampling::ProcessTable {
 public:
  explicit FakeTable(FakeSystem& system) : system_(system) {}

  void refresh_all(sampling::Readings) override {
    held_.clear();
    // Set before the early return, so that a failed listing reports a count of zero rather than no
    // count.
    listed_ = 0;
    if (system_.listingFails) return;
    for (const auto& [pid, info] : system_.processes) held_[pid] = info;
    listed_ = held_.size();
  }
  // A pid that is gone or unreadable is left out without an error; the caller learns of it when
  // find returns null. The count of the last listing is not touched.
  void refresh_pids(std::span<const std::uint32_t> pids, sampling::Readings, std::span<const std::uint32_t>) override {
    held_.clear();
    for (std::uint32_t pid : pids) {
      auto it = system_.processes.find(pid);
      if (it == system_.processes.end() || system_.unreadableInTargeted.contains(pid)) continue;
      ProcessInfo info = it->second;
      // The sum is signed so that a shift may also be negative. With a shift of 5, a start of
      // 200000 becomes 200005.
      info.startIdentity = static_cast<std::uint64_t>(static_cast<std::int64_t>(info.startIdentity) + system_.targetedShift);
      if (system_.reusedInTargeted.contains(pid)) info.startIdentity += 1;
      held_[pid] = info;
    }
  }
  // Returning false leaves the held entries as they were and tells the caller to read the whole
  // table instead. Start times are not compared here, so a child older than its parent is held too
  // and the sampler has to reject it.
  bool refresh_descendants(std::span<const std::uint32_t> roots, sampling::Readings, bool scan_all) override {
    if (!system_.childrenLists) return false;
    // Serves both as the result and as the set of visited pids.
    std::map<std::uint32_t, ProcessInfo> reached;
    std::vector<std::uint32_t> queue(roots.begin(), roots.end());
    const auto walk = [&](bool include_missed) {
      while (!queue.empty()) {
        const std::uint32_t pid = queue.back();
        queue.pop_back();
        auto it = system_.processes.find(pid);
        // The emplace fails for a pid already reached, which ends loops and lets one root lie
        // below another.
        if (it == system_.processes.end() || !reached.emplace(pid, it->second).second) continue;
        for (const auto& [child, info] : system_.processes) {
          if (info.parent == pid && (include_missed || !system_.missedByChildrenLists.contains(child))) {
            queue.push_back(child);
          }
        }
      }
    };
    walk(false);
    if (scan_all) {
      ++system_.fullScans;
      listed_ = system_.listingFails ? 0 : system_.processes.size();
      // Seeds the second walk with unreached processes whose parent was reached. If 950 is missed
      // below 900, the first walk stops at 900, this step queues 950, and the second walk goes on
      // to its child 951.
      for (const auto& [pid, info] : system_.processes) {
        if (reached.contains(info.parent) && !reached.contains(pid)) queue.push_back(pid);
      }
      walk(true);
    }
    held_ = std::move(reached);
    return true;
  }
  std::size_t count() const override { return held_.size(); }
  std::optional<std::size_t> system_count() const override { return listed_; }
  void for_each(const std::function<void(const ProcessInfo&)>& visit) const override {
    for (const auto& [pid, info] : held_) visit(info);
  }
  // The pointer leads into the held entries, so it is good only until a refresh replaces them.
  const ProcessInfo* find(std::uint32_t pid) const override {
    auto it = held_.find(pid);
    return it == held_.end() ? nullptr : &it->second;
  }

 private:
  FakeSystem& system_;
  std::map<std::uint32_t, ProcessInfo> held_;
  // Empty until the table makes a listing; walks without a scan keep the last count.
  std::optional<std::size_t> listed_;
};

// The sampler looks for its own process in the tables, so they must list the pid the test really
// runs under.
const std::uint32_t kOwnPid = static_cast<std::uint32_t>(getpid());

class SamplerTest : public testing::Test {
 protected:
  // The factory already runs while state_ is being constructed, for the full table, so tablesMade
  // is 1 when a test begins.
  SamplerTest()
      : state_([this]() -> std::unique_ptr<sampling::ProcessTable> {
          ++system_.tablesMade;
          return std::make_unique<FakeTable>(system_);
        }) {
    // These two are present in every test, so a count of the system is two more than the processes
    // the test adds.
    add(1, 0, 1000, "init");
    add(kOwnPid, 1, 1500, "monitor");
  }

  // The reference leads into the map, where later additions do not move the entry, so a test can
  // go on filling it.
  ProcessInfo& add(std::uint32_t pid, std::uint32_t parent, std::uint64_t start, std::string name) {
    ProcessInfo& p = system_.processes[pid];
    p.pid = pid;
    p.parent = parent;
    p.startTimeSec = start;
    p.startIdentity = start * 100;  // ticks since boot
    p.name = name;
    p.status = "Sleep";
    p.arguments = {name};
    return p;
  }

  std::vector<std::uint32_t> pids(const Snapshot& s) {
    std::vector<std::uint32_t> out;
    for (const auto& p : s.processes) out.push_back(p.pid);
    return out;
  }

  // Must stay above state_: members are constructed in the order of declaration, and constructing
  // state_ calls the factory, which uses this.
  FakeSystem system_;
  SamplerState state_;
  MonitorConfig config_;
};

// The grandchild has a lower pid than its parent, so the order of the walk (900, 950, 910) differs
// from the sorted one.
TEST_F(SamplerTest, WalksTheTreeBelowTheRootOnlyAndSortsByPid) {
  add(900, 1, 2000, "host");
  add(950, 900, 2001, "child");
  add(910, 950, 2002, "grandchild");
  add(920, 1, 2003, "stranger");
  config_.rootPid = 900;
  const Snapshot s = take_snapshot(state_, config_, "r");
  EXPECT_EQ(pids(s), (std::vector<std::uint32_t>{900, 910, 950}));
  // The system's processes, as its full listing (the first sample makes one) counted them.
  EXPECT_EQ(s.scannedProcessCount, 6u);
  EXPECT_EQ(s.retainedProcessCount, 3u);
  EXPECT_EQ(s.inaccessibleProcessCount, 0u);
  EXPECT_EQ(s.requestId, "r");
  EXPECT_EQ(s.sequence, 1u);
  EXPECT_EQ(s.processes[0].startTimeMs, 2000000u);
  EXPECT_EQ(s.processes[0].ppid, 1u);
}

// 951 is younger than its own parent, but it can be reached only through the rejected 950, so it
// is left out as well.
TEST_F(SamplerTest, ChildStartedBeforeItsParentIsNotFollowed) {
  add(900, 1, 2000, "host");
  add(950, 900, 1999, "older");  // its real parent died; pid 900 was reused
  add(951, 950, 2100, "under-older");
  config_.rootPid = 900;
  EXPECT_EQ(pids(take_snapshot(state_, config_, std::nullopt)), (std::vector<std::uint32_t>{900}));
}

TEST_F(SamplerTest, ExternalProcessesMatchWithinTheirStartSecond) {
  add(900, 1, 2000, "host");
  add(700, 1, 3000, "agent");
  add(701, 700, 3001, "agent-child");
  config_.rootPid = 900;

  // The last millisecond of second 3000, in which pid 700 started. The snapshot reports the start
  // from the table, 3000000, not the configured one.
  config_.externalProcesses = {{700, 3000999}};
  Snapshot s = take_snapshot(state_, config_, std::nullopt);
  EXPECT_EQ(pids(s), (std::vector<std::uint32_t>{700, 701, 900}));
  ASSERT_EQ(s.externalProcesses.size(), 1u);
  EXPECT_EQ(s.externalProcesses[0], (ExternalProcess{700, 3000000}));

  // One millisecond later falls into second 3001, so the same pid no longer matches and its child
  // goes with it.
  config_.externalProcesses = {{700, 3001000}};
  s = take_snapshot(state_, config_, std::nullopt);
  EXPECT_EQ(pids(s), (std::vector<std::uint32_t>{900}));
  EXPECT_TRUE(s.externalProcesses.empty());

  // Without a start time the pid alone decides; a pid that no process holds is dropped without an
  // error.
  config_.externalProcesses = {{700, std::nullopt}, {12345, std::nullopt}};
  s = take_snapshot(state_, config_, std::nullopt);
  EXPECT_EQ(pids(s), (std::vector<std::uint32_t>{700, 701, 900}));
  EXPECT_EQ(s.externalProcesses, (std::vector<ExternalProcess>{{700, 3000000}}));
  EXPECT_EQ(s.sequence, 3u);
}

TEST_F(SamplerTest, AProcessReachedTwiceIsListedOnce) {
  add(900, 1, 2000, "host");
  add(950, 900, 2001, "agent");
  config_.rootPid = 900;
  config_.externalProcesses = {{950, std::nullopt}};
  const Snapshot s = take_snapshot(state_, config_, std::nullopt);
  EXPECT_EQ(pids(s), (std::vector<std::uint32_t>{900, 950}));
}

TEST_F(SamplerTest, MissingRootMakesNoTargetedTable) {
  config_.rootPid = 4000000;
  const int before = system_.tablesMade;
  const Snapshot s = take_snapshot(state_, config_, std::nullopt);
  EXPECT_TRUE(s.processes.empty());
  EXPECT_EQ(s.retainedProcessCount, 0u);
  EXPECT_EQ(s.inaccessibleProcessCount, 0u);
  EXPECT_EQ(s.scannedProcessCount, 2u);  // init and the sampler's own process: the system
  EXPECT_EQ(system_.tablesMade, before);
}

// The tree has four processes. Two are missing from the targeted table and one has another start
// identity, so one is listed and three are inaccessible.
TEST_F(SamplerTest, UnreadableAndReusedPidsCountAsInaccessible) {
  add(900, 1, 2000, "host");
  add(950, 900, 2001, "ends-between-refreshes");
  add(960, 900, 2002, "unreadable");
  add(970, 900, 2003, "reused");
  config_.rootPid = 900;
  system_.unreadableInTargeted = {950, 960};
  // The tables state start times on different bases; the own process gives
  // the offset, after which only 970 disagrees.
  system_.targetedShift = 5;
  // The own process goes from 150000 to 150005, an offset of 5. 900 agrees at 200005, but 970
  // reads 200306 where 200305 is expected.
  system_.reusedInTargeted = {970};
  const Snapshot first = take_snapshot(state_, config_, std::nullopt);
  EXPECT_EQ(pids(first), (std::vector<std::uint32_t>{900}));
  EXPECT_EQ(first.retainedProcessCount, 1u);
  EXPECT_EQ(first.inaccessibleProcessCount, 3u);
}

// No offset can be worked out here, so no identity can be confirmed, and both processes of the
// tree count as inaccessible although they were read.
TEST_F(SamplerTest, WithoutItsOwnProcessNothingIsListed) {
  add(900, 1, 2000, "host");
  add(950, 900, 2001, "child");
  config_.rootPid = 900;
  system_.unreadableInTargeted = {kOwnPid};
  const Snapshot s = take_snapshot(state_, config_, std::nullopt);
  EXPECT_TRUE(s.processes.empty());
  EXPECT_EQ(s.inaccessibleProcessCount, 2u);
}

TEST_F(SamplerTest, WithoutChildrenListsTheWholeTableIsRead) {
  add(900, 1, 2000, "host");
  add(950, 900, 2001, "child");
  config_.rootPid = 900;
  system_.childrenLists = false;
  const Snapshot s = take_snapshot(state_, config_, std::nullopt);
  EXPECT_EQ(pids(s), (std::vector<std::uint32_t>{900, 950}));
  EXPECT_EQ(s.scannedProcessCount, 4u);
}

TEST_F(SamplerTest, AChildTheListsMissIsFoundByTheNextFullScan) {
  add(900, 1, 2000, "host");
  add(950, 900, 2001, "missed");
  add(951, 950, 2002, "below-missed");
  add(920, 1, 2003, "stranger");
  config_.rootPid = 900;
  system_.missedByChildrenLists = {950};
  // The first refresh searches the whole list.
  EXPECT_EQ(pids(take_snapshot(state_, config_, std::nullopt)), (std::vector<std::uint32_t>{900, 950, 951}));
  EXPECT_EQ(system_.fullScans, 1);
  // Later ones follow the children lists only, until the period is over.
  state_.last_full_refresh.reset();
  EXPECT_EQ(pids(take_snapshot(state_, config_, std::nullopt)), (std::vector<std::uint32_t>{900}));
  EXPECT_EQ(system_.fullScans, 1);
  // A whole period back, so the scan is due by the time the sample reads the clock.
  state_.last_full_scan = AwakeClock::now() - kFullScanPeriod;
  state_.last_full_refresh.reset();
  EXPECT_EQ(pids(take_snapshot(state_, config_, std::nullopt)), (std::vector<std::uint32_t>{900, 950, 951}));
  EXPECT_EQ(system_.fullScans, 2);
}

TEST_F(SamplerTest, FailedListingEmptiesTheSnapshot) {
  add(900, 1, 2000, "host");
  config_.rootPid = 900;
  // Sends the sampler to refresh_all; with children lists the walk would still find 900.
  system_.childrenLists = false;
  system_.listingFails = true;
  const Snapshot s = take_snapshot(state_, config_, std::nullopt);
  EXPECT_EQ(s.scannedProcessCount, 0u);
  EXPECT_TRUE(s.processes.empty());
}

TEST_F(SamplerTest, EntryReadingsAndTexts) {
  // The literal is split because "d" and "e" would otherwise be read as further digits of the hex
  // escape.
  ProcessInfo& p = add(900, 1, 2000, "no\xff" "de");
  p.arguments = {"/usr/bin/node", "/home/u/.npm/bin/claude", "--type=renderer"};
  p.cpuPercent = 37.5f;
  p.cpuTimeMs = 4321;
  p.runTimeSec = 7;
  p.residentBytes = 100;
  p.virtualBytes = 200;
  p.diskReadBytes = 300;
  p.diskWrittenBytes = 400;
  p.status = std::string(300, 'S');
  // The name has 1025 bytes. Cutting at 1024 would leave half a character, so the whole character
  // goes and 1023 bytes remain.
  add(901, 900, 2001, std::string(1023, 'n') + "\xc3\xa9");  // a two-byte character across the 1024 cut
  config_.rootPid = 900;
  const Snapshot s = take_snapshot(state_, config_, std::nullopt);
  ASSERT_EQ(s.processes.size(), 2u);
  const ProcessEntry& e = s.processes[0];
  EXPECT_EQ(e.name, "no\xef\xbf\xbd" "de");
  EXPECT_EQ(e.command, "no\xef\xbf\xbd" "de");  // not a runtime name
  EXPECT_EQ(e.electronRole, ElectronRole::Renderer);
  EXPECT_EQ(e.status.size(), 256u);
  EXPECT_EQ(e.cpuPercent, 37.5f);
  EXPECT_EQ(e.cpuTimeMs, 4321u);
  EXPECT_EQ(e.runTimeMs, 7000u);
  EXPECT_EQ(e.residentBytes, 100u);
  EXPECT_EQ(e.virtualBytes, 200u);
  EXPECT_EQ(e.ioReadBytes, 300u);
  EXPECT_EQ(e.ioWriteBytes, 400u);
  EXPECT_EQ(e.ioSemantics, IoSemantics::Storage);
  EXPECT_EQ(s.processes[1].name, std::string(1023, 'n'));
}

TEST_F(SamplerTest, RefreshesAreSpacedBy200Milliseconds) {
  config_.rootPid = 1;
  // Gives the first snapshot a refresh to keep its distance from, so that both snapshots wait. It
  // does not advance the sequence, which ends at 2.
  refresh_tree(state_, config_);
  const auto start = std::chrono::steady_clock::now();
  take_snapshot(state_, config_, std::nullopt);
  take_snapshot(state_, config_, std::nullopt);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  EXPECT_EQ(state_.sequence, 2u);
}

}  // namespace
}  // namespace monitor
