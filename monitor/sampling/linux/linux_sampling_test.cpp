// The /proc backend and the sampler against real processes that the test
// starts itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "proc_files.hpp"
#include "process_identities.h"
#include "process_listings.hpp"
#include "process_table.hpp"
#include "sampler.hpp"

extern char** environ;

namespace monitor {
namespace {

using namespace std::chrono_literals;
using sampling::ProcessInfo;

// A shell script running as a child in a process group of its own; the whole
// group is killed and the child reaped at the end.
class Child {
 public:
  explicit Child(const std::string& script) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ), 0);
    posix_spawnattr_destroy(&attr);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = 0;
};

std::string proc_state(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t close = text.rfind(')');
  return close == std::string::npos ? "" : text.substr(close + 2, 1);
}

// Waits until the process is in one of `states` (it may still be starting).
bool wait_for_state(std::uint32_t pid, const std::string& states) {
  for (int i = 0; i < 200; ++i) {
    const std::string state = proc_state(pid);
    if (!state.empty() && states.find(state) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<std::uint32_t> children_of(std::uint32_t parent) {
  std::vector<std::uint32_t> out;
  auto table = sampling::make_platform_process_table();
  table->refresh_all(0);
  table->for_each([&](const ProcessInfo& p) {
    if (p.parent == parent) out.push_back(p.pid);
  });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LinuxProcessTable, ReadsOneProcess) {
  Child child("exec sleep 30");
  ASSERT_TRUE(wait_for_state(child.pid(), "S"));
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  auto table = sampling::make_platform_process_table();
  const std::uint32_t pids[] = {child.pid(), 4000000};
  table->refresh_pids(pids, sampling::kReadArguments | sampling::kReadMemory | sampling::kReadDiskIo);
  ASSERT_EQ(table->count(), 1u);
  const ProcessInfo* p = table->find(child.pid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "sleep");
  EXPECT_EQ(p->arguments, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(p->parent, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(p->status, "Sleep");
  EXPECT_GT(p->residentBytes, 0u);
  EXPECT_GT(p->virtualBytes, p->residentBytes);
  EXPECT_LE(p->startTimeSec, now + 1);
  EXPECT_GE(p->startTimeSec + 5, now);
}

TEST(LinuxProcessTable, FullRefreshSkipsKernelThreadsAndDropsEndedProcesses) {
  Child child("exec sleep 30");
  Child zombie_parent("sleep 0 & exec sleep 30");
  ASSERT_TRUE(wait_for_state(child.pid(), "S"));
  auto table = sampling::make_platform_process_table();
  table->refresh_all(sampling::kReadCpu);
  EXPECT_NE(table->find(static_cast<std::uint32_t>(getpid())), nullptr);
  EXPECT_NE(table->find(child.pid()), nullptr);

  // Kernel threads (kthreadd and its children) are never held.
  auto proc = sampling::linux_proc::open_proc();
  std::string text;
  table->for_each([&](const ProcessInfo& p) {
    char path[64];
    if (!sampling::linux_proc::read_file_at(proc.get(), sampling::linux_proc::pid_path(path, p.pid, "stat"), text)) {
      return;
    }
    const auto stat = sampling::linux_proc::parse_pid_stat(text);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->flags & sampling::linux_proc::kKernelThreadFlag, 0u) << p.pid << " " << p.name;
  });

  // The exec'd shell leaves its finished `sleep 0` unreaped: a zombie.
  std::vector<std::uint32_t> zombies;
  for (int i = 0; i < 200 && zombies.empty(); ++i) {
    for (std::uint32_t pid : children_of(zombie_parent.pid())) {
      if (proc_state(pid) == "Z") zombies.push_back(pid);
    }
    if (zombies.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(zombies.size(), 1u);
  table->refresh_all(sampling::kReadCpu);
  const ProcessInfo* zombie = table->find(zombies[0]);
  ASSERT_NE(zombie, nullptr);
  EXPECT_EQ(zombie->status, "Zombie");
  EXPECT_EQ(zombie->name, "sleep");

  child.stop();
  table->refresh_all(sampling::kReadCpu);
  EXPECT_EQ(table->find(child.pid()), nullptr);
}

TEST(LinuxProcessTable, CpuPercentOfABusyProcess) {
  Child busy("while :; do :; done");
  Child idle("exec sleep 30");
  ASSERT_TRUE(wait_for_state(idle.pid(), "S"));
  auto table = sampling::make_platform_process_table();
  table->refresh_all(sampling::kReadCpu);
  EXPECT_EQ(table->find(busy.pid())->cpuPercent, 0.0f);  // first sight
  std::this_thread::sleep_for(500ms);
  table->refresh_all(sampling::kReadCpu);
  const ProcessInfo* b = table->find(busy.pid());
  ASSERT_NE(b, nullptr);
  EXPECT_GT(b->cpuPercent, 20.0f);
  EXPECT_LT(b->cpuPercent, 150.0f);
  EXPECT_GT(b->cpuTimeMs, 0u);
  EXPECT_EQ(table->find(idle.pid())->cpuPercent, 0.0f);
}

TEST(LinuxSampler, SnapshotOfARealTreeWithAnExternalProcess) {
  Child tree("sleep 30 & sleep 30 & while :; do :; done");
  Child external("exec sleep 31");
  ASSERT_TRUE(wait_for_state(external.pid(), "S"));
  std::vector<std::uint32_t> leaves;
  for (int i = 0; i < 200 && leaves.size() < 2; ++i) {
    leaves = children_of(tree.pid());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(leaves.size(), 2u);

  SamplerState state;
  MonitorConfig config;
  config.rootPid = tree.pid();
  config.externalProcesses = {{external.pid(), std::nullopt}};
  refresh_tree(state, config);  // priming, as after configure
  Snapshot s = take_snapshot(state, config, std::nullopt);

  std::vector<std::uint32_t> expected = {tree.pid(), leaves[0], leaves[1], external.pid()};
  std::sort(expected.begin(), expected.end());
  std::vector<std::uint32_t> got;
  for (const auto& p : s.processes) got.push_back(p.pid);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(s.retainedProcessCount, 4u);
  EXPECT_EQ(s.inaccessibleProcessCount, 0u);
  EXPECT_GT(s.scannedProcessCount, 4u);
  ASSERT_EQ(s.externalProcesses.size(), 1u);
  const std::uint64_t live_start = *s.externalProcesses[0].startTimeMs;
  EXPECT_EQ(live_start % 1000, 0u);
  for (const auto& p : s.processes) {
    EXPECT_EQ(p.startTimeMs % 1000, 0u);
    if (p.pid == tree.pid()) {
      EXPECT_GT(p.cpuPercent, 0.0f);  // the root is the busy loop
      // The file name of the executable, links resolved (/bin/sh is often dash).
      EXPECT_EQ(p.name, std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/exe").filename());
    } else {
      EXPECT_EQ(p.name, "sleep");
      EXPECT_EQ(p.cpuPercent, 0.0f);
    }
    EXPECT_EQ(p.command, p.name);
  }

  // A start time inside the live second matches; one second later does not.
  config.externalProcesses = {{external.pid(), live_start + 999}};
  s = take_snapshot(state, config, std::nullopt);
  EXPECT_EQ(s.externalProcesses.size(), 1u);
  EXPECT_EQ(s.processes.size(), 4u);
  config.externalProcesses = {{external.pid(), live_start + 1000}};
  s = take_snapshot(state, config, std::nullopt);
  EXPECT_TRUE(s.externalProcesses.empty());
  EXPECT_EQ(s.processes.size(), 3u);
  EXPECT_EQ(s.sequence, 3u);

  // A leaf that ends leaves the next snapshot.
  kill(static_cast<pid_t>(leaves[0]), SIGKILL);
  for (int i = 0; i < 200 && !proc_state(leaves[0]).empty() && proc_state(leaves[0]) != "Z"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  s = take_snapshot(state, config, std::nullopt);
  for (const auto& p : s.processes) {
    if (p.pid == leaves[0]) {
      EXPECT_EQ(p.status, "Zombie");  // the shell has not reaped it yet
    }
  }
}

TEST(LinuxListings, BasicRowsAreSortedAndNamed) {
  const auto rows = list_processes();
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  const auto own = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.pid == static_cast<std::uint32_t>(getpid()); });
  ASSERT_NE(own, rows.end());
  EXPECT_EQ(own->name, "monitor_sampling_tests");
  EXPECT_EQ(own->ppid, static_cast<std::uint32_t>(getppid()));
}

TEST(LinuxListings, IdentityRowsComeFromTheKernelList) {
  const auto rows = list_process_identities();
  ASSERT_FALSE(rows.empty());
  const auto own = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.pid == getpid(); });
  ASSERT_NE(own, rows.end());
  EXPECT_EQ(own->ppid, getppid());
  EXPECT_EQ(own->pgid, getpgrp());
  EXPECT_EQ(own->name, "monitor_samplin");  // the kernel keeps 15 bytes
  for (const auto& row : rows) EXPECT_GE(row.pid, 1);

  auto table = sampling::make_platform_process_table();
  const std::uint32_t self[] = {static_cast<std::uint32_t>(getpid())};
  table->refresh_pids(self, 0);
  EXPECT_EQ(static_cast<std::uint64_t>(own->startTimeMicros) / 1000000, table->find(self[0])->startTimeSec);
}

}  // namespace
}  // namespace monitor
