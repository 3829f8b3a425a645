// The /proc backend and the sampler against real processes that the test
// starts itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "linux_process_table.hpp"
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

// One of a process's /proc files, "" once it is gone. Not an ifstream: the
// standard library throws when a read fails, and reading the file of a
// process reaped after the open fails with ESRCH.
std::string proc_file(std::uint32_t pid, const std::string& name) {
  std::string text;
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  return sampling::linux_proc::read_file_at(AT_FDCWD, path.c_str(), text) ? text : "";
}

// The CPU time a process's main thread has had, from its schedstat.
std::chrono::nanoseconds run_time(std::uint32_t pid) {
  return std::chrono::nanoseconds(std::atoll(proc_file(pid, "schedstat").c_str()));
}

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
  const std::string text = proc_file(pid, "stat");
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
  table->refresh_pids(pids, sampling::kReadArguments | sampling::kReadMemory | sampling::kReadDiskIo | sampling::kReadName);
  ASSERT_EQ(table->count(), 1u);
  const ProcessInfo* p = table->find(child.pid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "sleep");
  EXPECT_EQ(p->arguments, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(p->parent, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(p->status, "Sleep");
  // Resident size to the page, as statm (and ps and psutil) give it; the
  // stat record's figure comes from approximate per-CPU counters.
  std::ifstream statm("/proc/" + std::to_string(child.pid()) + "/statm");
  std::uint64_t size_pages = 0, resident_pages = 0;
  statm >> size_pages >> resident_pages;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(p->residentBytes, resident_pages * page);
  EXPECT_EQ(p->virtualBytes, size_pages * page);
  EXPECT_GT(p->residentBytes, 0u);
  EXPECT_LE(p->startTimeSec, now + 1);
  EXPECT_GE(p->startTimeSec + 5, now);
}

TEST(LinuxProcessTable, FullRefreshSkipsKernelThreadsAndDropsEndedProcesses) {
  Child child("exec sleep 30");
  Child zombie_parent("sleep 0 & exec sleep 30");
  ASSERT_TRUE(wait_for_state(child.pid(), "S"));
  auto table = sampling::make_platform_process_table();
  table->refresh_all(sampling::kReadCpu | sampling::kReadName);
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
  table->refresh_all(sampling::kReadCpu | sampling::kReadName);
  const ProcessInfo* zombie = table->find(zombies[0]);
  ASSERT_NE(zombie, nullptr);
  EXPECT_EQ(zombie->status, "Zombie");
  EXPECT_EQ(zombie->name, "sleep");

  child.stop();
  table->refresh_all(sampling::kReadCpu | sampling::kReadName);
  EXPECT_EQ(table->find(child.pid()), nullptr);
}

TEST(LinuxProcessTable, CpuPercentIsOverEachProcesssOwnInterval) {
  // Refreshes at irregular spacing: each reading is the CPU time since the
  // previous one over the time since then, however short that was. (The
  // busy loop's share of a core depends on the machine's load; the CPU
  // time it got is what the percentage must match.)
  Child busy("while :; do :; done");
  auto table = sampling::make_platform_process_table();
  const std::uint32_t pids[] = {busy.pid()};
  const auto refresh = [&] {
    const auto before = std::chrono::steady_clock::now();
    table->refresh_pids(pids, sampling::kReadCpu);
    return before + (std::chrono::steady_clock::now() - before) / 2;
  };
  auto at = refresh();
  std::uint64_t cpu = table->find(busy.pid())->cpuTimeMs;
  for (auto gap : {100ms, 450ms, 50ms, 600ms}) {
    std::this_thread::sleep_for(gap);
    const auto now = refresh();
    const ProcessInfo* p = table->find(busy.pid());
    ASSERT_NE(p, nullptr);
    const double elapsedMs = std::chrono::duration<double, std::milli>(now - at).count();
    const double expected = 100.0 * static_cast<double>(p->cpuTimeMs - cpu) / elapsedMs;
    at = now;
    cpu = p->cpuTimeMs;
    if (gap < 200ms) continue;  // shorter spans are taken as 200 ms
    EXPECT_GT(p->cpuPercent, 0.0f);
    EXPECT_NEAR(p->cpuPercent, expected, 4.0) << gap.count();
  }
}

TEST(LinuxProcessTable, DescendantsThroughEveryThreadsChildren) {
  // A child started by a thread other than the main one is listed in that
  // thread's children file only; the thread stays alive meanwhile.
  std::mutex mutex;  // guards child and done
  std::condition_variable changed;
  pid_t child = 0;
  bool done = false;
  std::thread spawner([&] {
    const char* argv[] = {"sleep", "30", nullptr};
    pid_t pid = 0;
    posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ);
    std::unique_lock lock(mutex);
    child = pid;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return child != 0; });
  }
  const auto self = static_cast<std::uint32_t>(getpid());
  std::ifstream main_thread("/proc/self/task/" + std::to_string(self) + "/children");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(main_thread)), {}), "");

  auto table = sampling::make_platform_process_table();
  const std::uint32_t roots[] = {self};
  for (bool scan_all : {true, false}) {
    ASSERT_TRUE(table->refresh_descendants(roots, sampling::kReadCpu | sampling::kReadName, scan_all));
    std::vector<std::uint32_t> held;
    table->for_each([&](const ProcessInfo& p) { held.push_back(p.pid); });
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::uint32_t>{std::min(self, static_cast<std::uint32_t>(child)),
                                                std::max(self, static_cast<std::uint32_t>(child))}))
        << scan_all;
    ASSERT_NE(table->find(static_cast<std::uint32_t>(child)), nullptr);
    EXPECT_EQ(table->find(static_cast<std::uint32_t>(child))->name, "sleep");
  }

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
  spawner.join();
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST(LinuxProcessTable, FilesKeptOpenGoWithTheirProcesses) {
  const std::size_t before = open_descriptors();
  {
    Child tree("for i in 1 2 3 4 5 6 7 8; do sleep 30 & done; wait");
    for (int i = 0; i < 300 && children_of(tree.pid()).size() < 8; ++i) std::this_thread::sleep_for(10ms);
    auto table = sampling::make_platform_process_table();
    const std::uint32_t roots[] = {tree.pid()};
    ASSERT_TRUE(table->refresh_descendants(roots, sampling::kReadCpu, false));
    EXPECT_EQ(table->count(), 9u);
    std::vector<std::uint32_t> pids;
    table->for_each([&](const ProcessInfo& p) { pids.push_back(p.pid); });
    table->refresh_pids(pids, sampling::kReadArguments | sampling::kReadMemory | sampling::kReadDiskIo);
    EXPECT_GT(open_descriptors(), before + 9);

    tree.stop();
    for (std::uint32_t pid : pids) {  // the orphaned sleeps are reaped by init
      for (int i = 0; i < 500 && !proc_state(pid).empty(); ++i) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(table->refresh_descendants(roots, sampling::kReadCpu, false));
    table->refresh_pids(pids, sampling::kReadArguments);
    EXPECT_EQ(table->count(), 0u);
    EXPECT_LE(open_descriptors(), before + 2);  // the table's own /proc and /proc/stat
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(LinuxProcessTable, CpuPercentOfABusyProcess) {
  Child busy("while :; do :; done");
  Child idle("exec sleep 30");
  ASSERT_TRUE(wait_for_state(idle.pid(), "S"));
  auto table = sampling::make_platform_process_table();
  table->refresh_all(sampling::kReadCpu);
  EXPECT_EQ(table->find(busy.pid())->cpuPercent, 0.0f);  // first sight
  const auto ran = run_time(busy.pid());
  const auto at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  // On a loaded machine the loop gets only a share of a core: compare with
  // the share it really had, from the scheduler's own nanosecond count.
  const double real = 100.0 * static_cast<double>((run_time(busy.pid()) - ran).count()) /
                      static_cast<double>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - at).count());
  table->refresh_all(sampling::kReadCpu);
  const ProcessInfo* b = table->find(busy.pid());
  ASSERT_NE(b, nullptr);
  EXPECT_GT(b->cpuPercent, 0.0f);
  EXPECT_NEAR(b->cpuPercent, real, 15.0);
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

// The platform table without the children lists: every refresh reads the
// whole system, the reference the tree refresh is held to.
class WholeSystemTable : public sampling::ProcessTable {
 public:
  void refresh_all(sampling::Readings readings) override { table_->refresh_all(readings); }
  void refresh_pids(std::span<const std::uint32_t> pids, sampling::Readings readings,
                    std::span<const std::uint32_t> idle) override {
    table_->refresh_pids(pids, readings, idle);
  }
  bool refresh_descendants(std::span<const std::uint32_t>, sampling::Readings, bool) override { return false; }
  std::size_t count() const override { return table_->count(); }
  std::optional<std::size_t> system_count() const override { return table_->system_count(); }
  void for_each(const std::function<void(const ProcessInfo&)>& visit) const override { table_->for_each(visit); }
  const ProcessInfo* find(std::uint32_t pid) const override { return table_->find(pid); }

 private:
  std::unique_ptr<sampling::ProcessTable> table_ = sampling::make_platform_process_table();
};

TEST(LinuxSampler, AChurningTreeMissesNoProcessInTwoSamples) {
  // Short-lived processes two and three levels down, started all the time.
  Child churn(
      "for i in 1 2 3 4; do (while :; do sh -c 'sleep 0.3 & sleep 0.2; wait' & sleep 0.05; done) & done; wait");
  MonitorConfig config;
  config.rootPid = churn.pid();
  SamplerState sampled;
  SamplerState reference([] { return std::make_unique<WholeSystemTable>(); });
  refresh_tree(sampled, config);

  // (pid, start) of every process a whole-system walk found in the tree but
  // the sample before it did not list.
  std::map<std::pair<std::uint32_t, std::uint64_t>, int> missing;
  std::size_t seen = 0;
  for (int i = 0; i < 25; ++i) {
    const Snapshot s = take_snapshot(sampled, config, std::nullopt);
    std::set<std::pair<std::uint32_t, std::uint64_t>> listed;
    for (const auto& p : s.processes) listed.emplace(p.pid, p.startTimeMs);
    const TreeResult truth = refresh_tree(reference, config);
    for (std::uint32_t pid : truth.retained) {
      const ProcessInfo* p = reference.full_table->find(pid);
      if (p == nullptr || p->status == "Zombie") continue;  // ended between the two
      ++seen;
      const std::pair<std::uint32_t, std::uint64_t> key{pid, p->startTimeSec * 1000};
      if (!listed.contains(key)) ++missing[key];
    }
  }
  EXPECT_GT(seen, 250u);
  for (const auto& [key, count] : missing) EXPECT_LE(count, 1) << key.first;
}

// Processes started from a thread other than the main one, many enough that
// the thread's children list fills several pages of its file.
class ThreadWithChildren {
 public:
  explicit ThreadWithChildren(int count) {
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        pid_t pid = 0;
        const char* argv[] = {"sleep", "60", nullptr};
        if (posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) pids_.push_back(pid);
      }
      std::unique_lock lock(mutex_);
      started_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return done_; });  // the children stay the thread's while it lives
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
  }
  ~ThreadWithChildren() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  std::set<std::uint32_t> pids() const { return {pids_.begin(), pids_.end()}; }

 private:
  std::vector<pid_t> pids_;
  std::mutex mutex_;  // guards started_ and done_
  std::condition_variable changed_;
  bool started_ = false;
  bool done_ = false;
  std::thread thread_;
};

TEST(LinuxProcessTable, ChildrenListsLongerThanAPageAreReadWhole) {
  // 900 children of the main thread of a shell, and 900 of another thread
  // of this process: each list is several pages long.
  Child parent("i=0; while [ $i -lt 900 ]; do sleep 60 & i=$((i+1)); done; wait");
  for (int i = 0; i < 500 && children_of(parent.pid()).size() < 900; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(children_of(parent.pid()).size(), 900u);
  const ThreadWithChildren spawner(900);

  auto table = sampling::make_platform_process_table();
  const std::uint32_t roots[] = {parent.pid(), static_cast<std::uint32_t>(getpid())};
  ASSERT_TRUE(table->refresh_descendants(roots, 0, false));  // the children lists alone
  std::set<std::uint32_t> held;
  table->for_each([&](const ProcessInfo& p) { held.insert(p.pid); });
  for (std::uint32_t child : children_of(parent.pid())) EXPECT_TRUE(held.contains(child)) << child;
  for (std::uint32_t child : spawner.pids()) EXPECT_TRUE(held.contains(child)) << child;
  EXPECT_EQ(held.size(), 2u + 900 + 900);
}

TEST(LinuxProcessTable, AChildOfAWorkerThatEndsDuringAWalkIsNeverMissed) {
  // A thread pool's worker starts a process and ends; the kernel moves the
  // process to the first live thread of the group, here the main one. A walk
  // that read the main thread's list before the worker's, with the worker
  // ending in between, would find the process in neither. Idle threads
  // stretch the walk between the two.
  std::mutex mutex;  // guards stop and started
  std::condition_variable stopping;
  bool stop = false;
  std::vector<pid_t> started;
  std::vector<std::thread> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back([&] {
      std::unique_lock lock(mutex);
      stopping.wait(lock, [&] { return stop; });
    });
  }
  constexpr std::size_t kChildren = 600;
  std::thread pool([&] {
    for (std::size_t i = 0; i < kChildren; ++i) {
      std::thread([&] {
        pid_t pid = 0;
        const char* argv[] = {"sleep", "60", nullptr};
        if (posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
        std::lock_guard lock(mutex);
        started.push_back(pid);
      }).join();
    }
  });
  auto table = sampling::make_platform_process_table();
  const std::uint32_t roots[] = {static_cast<std::uint32_t>(getpid())};
  std::size_t checked = 0;
  std::size_t missed = 0;
  for (;;) {
    std::vector<pid_t> known;
    {
      std::lock_guard lock(mutex);
      known = started;
    }
    ASSERT_TRUE(table->refresh_descendants(roots, 0, false));
    for (pid_t pid : known) missed += table->find(static_cast<std::uint32_t>(pid)) == nullptr;
    checked += known.size();
    if (known.size() == kChildren) break;
  }
  pool.join();
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  stopping.notify_all();
  for (auto& thread : idle) thread.join();
  for (pid_t pid : started) kill(pid, SIGKILL);
  for (pid_t pid : started) waitpid(pid, nullptr, 0);
  EXPECT_EQ(missed, 0u) << "of " << checked << " checks";
  EXPECT_GT(checked, kChildren);
}

TEST(LinuxProcessTable, ChildrenOfAThreadThatReplacedAnotherAreFound) {
  // One thread ends and another starts between two refreshes, as thread
  // pools replace their workers: the thread count is as it was, and the new
  // thread's children are listed under it alone.
  const std::uint32_t roots[] = {static_cast<std::uint32_t>(getpid())};
  auto table = sampling::make_platform_process_table();
  {
    const ThreadWithChildren retired(0);
    ASSERT_TRUE(table->refresh_descendants(roots, sampling::kReadCpu, true));
  }
  const ThreadWithChildren replacement(5);
  for (bool scan_all : {false, false, true}) {
    ASSERT_TRUE(table->refresh_descendants(roots, sampling::kReadCpu, scan_all));
    for (std::uint32_t child : replacement.pids()) EXPECT_NE(table->find(child), nullptr) << child << " " << scan_all;
  }
}

TEST(LinuxProcFiles, TheTasksMade) {
  using sampling::linux_proc::parse_tasks_made;
  EXPECT_EQ(parse_tasks_made("cpu  1 2 3\nintr 5 6\nctxt 7\nbtime 8\nprocesses 5678\nprocs_running 2\n"), 5678u);
  EXPECT_EQ(parse_tasks_made("cpu  1 2 3\nbtime 8\n"), std::nullopt);
  EXPECT_EQ(parse_tasks_made("cpu  1\nprocesses x\n"), std::nullopt);
  // Making a process or a thread moves it.
  const auto before = parse_tasks_made(proc_file(static_cast<std::uint32_t>(getpid()), "../stat"));
  ASSERT_TRUE(before.has_value());
  {
    Child child("exit 0");
    EXPECT_GT(parse_tasks_made(proc_file(static_cast<std::uint32_t>(getpid()), "../stat")), before);
  }
  const auto afterProcess = parse_tasks_made(proc_file(static_cast<std::uint32_t>(getpid()), "../stat"));
  std::thread([] {}).join();
  EXPECT_GT(parse_tasks_made(proc_file(static_cast<std::uint32_t>(getpid()), "../stat")), afterProcess);
}

TEST(LinuxProcessTable, WhileNothingIsMadeAnOrphanInTheTreeIsStillFound) {
  // The walk takes the children lists it read before while the kernel has
  // given out no pid. A process that ends then leaves its child to the
  // nearest subreaper, here inside the tree: the child must still be found.
  // The count of tasks made is held fixed, so that the walk takes its lists
  // whatever else runs on the machine.
  const pid_t reaper = fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    setpgid(0, 0);  // a group of its own, killed whole at the end
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    execl("/bin/sh", "sh", "-c", "sh -c 'sleep 60 & sleep 1'; sleep 60", nullptr);
    _exit(127);
  }
  const auto root = static_cast<std::uint32_t>(reaper);
  std::vector<std::uint32_t> middle;
  for (int i = 0; i < 300 && (middle = children_of(root)).size() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(middle.size(), 1u);
  std::vector<std::uint32_t> below;
  for (int i = 0; i < 300 && (below = children_of(middle[0])).size() != 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(below.size(), 2u);  // the sleep that outlives its parent, and `sleep 1`

  auto table = sampling::make_linux_process_table(sampling::system_boot_time_sec, [] { return std::optional<std::uint64_t>(1); });
  const std::uint32_t roots[] = {root};
  ASSERT_TRUE(table->refresh_descendants(roots, sampling::kReadCpu, false));
  EXPECT_EQ(table->count(), 4u);

  // The middle shell ends after a second; its `sleep 60` moves to the reaper.
  std::uint32_t orphan = 0;
  for (int i = 0; i < 500 && orphan == 0; ++i) {
    for (std::uint32_t pid : children_of(root)) {
      if (pid != middle[0] && proc_file(pid, "cmdline").starts_with("sleep")) orphan = pid;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(orphan, 0u);
  ASSERT_TRUE(table->refresh_descendants(roots, sampling::kReadCpu, false));
  ASSERT_NE(table->find(orphan), nullptr);
  EXPECT_EQ(table->find(orphan)->parent, root);  // read again, though it has not run since
  EXPECT_EQ(table->find(middle[0]), nullptr);
  kill(-reaper, SIGKILL);
  waitpid(reaper, nullptr, 0);
}

TEST(LinuxProcessTable, AProcessThatHasNotRunIsReadCheaplyUntilItRuns) {
  // A sleeping child is read cheaply from its third refresh on (the first
  // two read it whole); stopped, it has run to stop, and is read whole again.
  Child parent("sleep 60 & wait");
  std::vector<std::uint32_t> below;
  for (int i = 0; i < 300 && (below = children_of(parent.pid())).size() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(below.size(), 1u);
  const std::uint32_t sleeper = below[0];
  for (int i = 0; i < 300 && !proc_file(sleeper, "cmdline").starts_with("sleep"); ++i) std::this_thread::sleep_for(10ms);
  auto table = sampling::make_platform_process_table();
  const std::uint32_t roots[] = {parent.pid()};
  const auto refresh = [&] {
    EXPECT_TRUE(table->refresh_descendants(roots, sampling::kReadCpu | sampling::kReadName | sampling::kReadMemory, false));
    return table->find(sleeper);
  };
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(refresh()->idle) << i;
  // Once it has settled into its sleep.
  const ProcessInfo* idle = refresh();
  for (int i = 0; i < 100 && !idle->idle; ++i) {
    std::this_thread::sleep_for(20ms);
    idle = refresh();
  }
  ASSERT_TRUE(idle->idle);
  EXPECT_EQ(idle->status, "Sleep");
  EXPECT_EQ(idle->name, "sleep");
  EXPECT_EQ(idle->parent, parent.pid());
  EXPECT_GT(idle->residentBytes, 0u);
  EXPECT_FALSE(table->find(parent.pid())->idle);  // a root is always read whole

  kill(static_cast<pid_t>(sleeper), SIGSTOP);
  for (int i = 0; i < 300 && proc_file(sleeper, "stat").find(") T ") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  const ProcessInfo* stopped = refresh();
  EXPECT_FALSE(stopped->idle);
  EXPECT_EQ(stopped->status, "Stop");
  kill(static_cast<pid_t>(sleeper), SIGCONT);
}

TEST(LinuxProcessTable, StartTimesFollowAStepOfTheWallClockAtTheNextRefresh) {
  // The wall clock is set an hour forward between two refreshes that list
  // nothing anew: the kernel's boot time moves, and every start time with it.
  std::uint64_t boot = 1'700'000'000;
  std::int64_t offset = 0;
  auto table = sampling::make_linux_process_table([&] { return std::optional<std::uint64_t>(boot); },
                                                  [] { return std::optional<std::uint64_t>(1); }, [&] { return offset; });
  const std::uint32_t roots[] = {static_cast<std::uint32_t>(getpid())};
  ASSERT_TRUE(table->refresh_descendants(roots, sampling::kReadCpu, true));
  const std::uint64_t before = table->find(roots[0])->startTimeSec;
  boot += 3600;
  offset += 3600'000'000'000;
  ASSERT_TRUE(table->refresh_descendants(roots, sampling::kReadCpu, false));
  EXPECT_EQ(table->find(roots[0])->startTimeSec, before + 3600);
}

TEST(LinuxProcessTable, AProcessThatExecsIsNamedAgain) {
  // First seen as one program, then as the program it became: a shell that
  // becomes sleep, and two programs whose names share the 15 bytes of the
  // kernel's short name (copies of the shell and of sleep).
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("exec-names-" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::copy_file("/bin/sh", folder / "agentwrapper123-first", fs::copy_options::overwrite_existing);
  fs::copy_file(fs::canonical("/bin/sleep"), folder / "agentwrapper123-second",
                fs::copy_options::overwrite_existing);
  const std::string first = (folder / "agentwrapper123-first").string();
  const std::string second = (folder / "agentwrapper123-second").string();
  struct Case {
    std::string script;
    std::string before;  // the cmdline that says the first program runs, and its name
    std::string beforeName;
    std::string after;
    std::string afterName;
  };
  for (const Case& test : {Case{"sleep 0.3; exec sleep 30", "/bin/sh", "", "sleep", "sleep"},
                           Case{"exec " + first + " -c 'sleep 0.3; exec " + second + " 30'", first, "agentwrapper123-first",
                                second, "agentwrapper123-second"}}) {
    SCOPED_TRACE(test.script);
    Child child(test.script);
    auto table = sampling::make_platform_process_table();
    const std::uint32_t pids[] = {child.pid()};
    for (int i = 0; i < 300 && !proc_file(child.pid(), "cmdline").starts_with(test.before); ++i) std::this_thread::sleep_for(10ms);
    table->refresh_pids(pids, sampling::kReadCpu | sampling::kReadName);
    ASSERT_NE(table->find(child.pid()), nullptr);
    EXPECT_NE(table->find(child.pid())->name, test.afterName);
    if (!test.beforeName.empty()) {
      EXPECT_EQ(table->find(child.pid())->name, test.beforeName);
    }
    for (int i = 0; i < 300 && !proc_file(child.pid(), "cmdline").starts_with(test.after); ++i) std::this_thread::sleep_for(10ms);
    table->refresh_pids(pids, sampling::kReadCpu | sampling::kReadName);
    ASSERT_NE(table->find(child.pid()), nullptr);
    EXPECT_EQ(table->find(child.pid())->name, test.afterName);
  }
  fs::remove_all(folder);
}

TEST(LinuxSampler, AStepOfTheWallClockLosesNoProcess) {
  // The boot time, which moves when the wall clock is set; the targeted
  // table, kept between samples, reads it once, the full table at every
  // full scan.
  auto boot = std::make_shared<std::uint64_t>(*sampling::system_boot_time_sec());
  SamplerState state([boot] { return sampling::make_linux_process_table([boot] { return std::optional(*boot); }); });
  Child tree("sleep 60 & wait");
  MonitorConfig config;
  config.rootPid = tree.pid();
  for (int i = 0; i < 200 && children_of(tree.pid()).empty(); ++i) std::this_thread::sleep_for(10ms);
  refresh_tree(state, config);
  EXPECT_EQ(take_snapshot(state, config, std::nullopt).processes.size(), 2u);

  *boot += 3600;  // NTP, or a laptop's resume, moved the wall clock an hour on
  state.last_full_scan.reset();
  Child late("exec sleep 61");
  config.externalProcesses = {{late.pid(), std::nullopt}};
  ASSERT_TRUE(wait_for_state(late.pid(), "S"));
  for (int i = 0; i < 3; ++i) {
    const Snapshot s = take_snapshot(state, config, std::nullopt);
    EXPECT_EQ(s.processes.size(), 3u);
    EXPECT_EQ(s.inaccessibleProcessCount, 0u);
  }

  // Start times follow the clock, as the kernel's own listing does: a
  // process seen before the step is found by the start time listed after it.
  const auto start_ms = [&](std::uint32_t pid) {
    const auto stat = sampling::linux_proc::parse_pid_stat(proc_file(pid, "stat"));
    return (*boot + stat->starttime / sampling::linux_proc::clock_ticks_per_second()) * 1000;
  };
  config.externalProcesses = {{tree.pid(), start_ms(tree.pid())}};
  const Snapshot s = take_snapshot(state, config, std::nullopt);
  ASSERT_EQ(s.externalProcesses.size(), 1u);
  for (const auto& p : s.processes) EXPECT_EQ(p.startTimeMs, start_ms(p.pid)) << p.pid;
}

TEST(LinuxSampler, TheScannedCountIsTheSystemsProcessCount) {
  // Counted as a refresh of the whole system counts: no kernel threads.
  // Other tests may start and end processes meanwhile: the count is at
  // least the processes alive all along and at most those seen at all.
  const auto system_processes = [] {
    std::set<std::uint32_t> pids;
    auto table = sampling::make_platform_process_table();
    table->refresh_all(0);
    table->for_each([&](const ProcessInfo& p) { pids.insert(p.pid); });
    return pids;
  };
  for (std::uint32_t root : {static_cast<std::uint32_t>(getpid()), 999999999u}) {
    const auto before = system_processes();
    SamplerState state;
    MonitorConfig config;
    config.rootPid = root;
    const Snapshot s = take_snapshot(state, config, std::nullopt);
    const auto after = system_processes();
    std::set<std::uint32_t> both;
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::inserter(both, both.end()));
    EXPECT_GE(s.scannedProcessCount, both.size()) << root;
    EXPECT_GE(s.scannedProcessCount, 2u) << root;  // init and this test at least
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
