/*
 * Runs one loop that serves two sources, a sampling timer and a queue of decoded commands, and
 * writes the replies as events. Each pass either takes a due periodic sample or waits for a
 * command until the next tick. Commands change the configuration, the timer or the streaming flag,
 * or ask for an answer at once. Periodic and on-demand samples share the sampler state and both go
 * into the history. The first failed write ends the loop, and its error travels up through handle
 * or periodic_sample to the caller of run.
 */
#include "monitor_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "events.hpp"
#include "memory_pressure.hpp"
#include "process_listings.hpp"
#include "process_table.hpp"

namespace monitor {

namespace {

// With no tick armed the wait still needs a deadline; when it passes, the loop simply goes round
// again.
constexpr auto kIdleWake = std::chrono::seconds(60);

std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> process_map(const std::vector<ExternalProcess>& list) {
  std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> map;
  for (const ExternalProcess& p : list) map.insert_or_assign(p.pid, p.startTimeMs);  // the last entry wins
  return map;
}

std::uint64_t wall_clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // A clock set before 1970 gives negative seconds, which the cast below would turn into a huge
  // unsigned time.
  if (now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// The message of a command that needs a configuration, or nothing.
std::optional<std::string_view> not_configured_message(CommandKind kind) {
  // Kinds that fall to the default work without a configuration. A new command that reads config_
  // must be listed here, since handle dereferences it with no further check.
  switch (kind) {
    case CommandKind::SetExternalProcesses: return "configure must be sent before external processes";
    case CommandKind::SetSampleInterval: return "configure must be sent before changing the sample interval";
    case CommandKind::SampleNow: return "configure must be sent before sampling";
    case CommandKind::ReadHistory: return "configure must be sent before reading history";
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::chrono::milliseconds> normalise_interval(std::uint64_t requested_ms) {
  // Zero has to be caught before the clamp, which would turn it into 250. Other values are pulled
  // into range: 100 becomes 250 and 90000 becomes 60000.
  if (requested_ms == 0) return std::nullopt;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(requested_ms, 250, 60000));
}

MonitorLoop::MonitorLoop(int input_fd, int output_fd) : input_fd_(input_fd), out_(output_fd) {}

std::error_code MonitorLoop::run() {
  write_hello(out_, static_cast<std::uint32_t>(::getpid()));
  if (auto error = end_event(out_)) return error;
  // Without the system's process table every snapshot would be empty: the
  // host learns why at once. The monitor carries on, as after every error.
  if (auto reason = sampling::process_table_unavailable()) {
    if (auto error = write_error_event("process-table-unavailable", *reason, true)) return error;
  }

  auto [sender, queue] = make_queue<QueueItem>(kCommandQueueCapacity);
  start_command_reader(input_fd_, std::move(sender));

  for (;;) {
    // A due tick comes first, so a steady stream of commands cannot starve it.
    if (next_tick_ && Clock::now() >= *next_tick_) {
      // The tick is cleared first and armed again by periodic_sample, at least 250 ms after the
      // sample ends, which leaves the queue its turn. Without an interval it stays cleared.
      next_tick_.reset();
      if (config_ && config_->sampleInterval) {
        if (auto error = periodic_sample()) return error;
      }
      continue;
    }
    const auto deadline = next_tick_ ? *next_tick_ : Clock::now() + kIdleWake;
    std::optional<QueueItem> item;
    switch (queue.receive_until(deadline, item)) {
      case QueueReceiver<QueueItem>::Status::TimedOut: continue;
      case QueueReceiver<QueueItem>::Status::Closed: return {};
      case QueueReceiver<QueueItem>::Status::Item: break;
    }
    if (auto* notice = std::get_if<ErrorNotice>(&*item)) {
      if (auto error = write_error_event("invalid-command", notice->message, true)) return error;
      continue;
    }
    Command& command = std::get<Command>(*item);
    // A command of another version is reported and dropped before handle can act on its fields.
    // The error is marked as not recoverable, yet the loop goes on reading.
    if (command.version != kProtocolVersion) {
      const std::string message =
          "unsupported protocol version " + std::to_string(command.version) + "; expected " + std::to_string(kProtocolVersion);
      if (auto error = write_error_event("protocol-mismatch", message, false)) return error;
      continue;
    }
    Turn turn = Turn::Continue;
    if (auto error = handle(command, turn)) return error;
    if (turn == Turn::Stop) return {};
  }
}

std::error_code MonitorLoop::handle(Command& command, Turn& turn) {
  if (!config_) {
    if (auto message = not_configured_message(command.kind)) return write_error_event("not-configured", *message, true);
  }
  switch (command.kind) {
    case CommandKind::Configure:
      configure(command);
      return {};
    case CommandKind::SetExternalProcesses:
      // The new list replaces the old one entirely; processes it leaves out are forgotten.
      config_->externalProcesses = process_map(command.externalProcesses);
      return {};
    case CommandKind::SetSampleInterval:
      config_->sampleInterval = normalise_interval(command.sampleIntervalMs);
      if (config_->sampleInterval) {
        // Changing the interval restarts the wait from now, whatever was left of the old one,
        // whereas configure makes a sample due at once.
        next_tick_ = Clock::now() + *config_->sampleInterval;
      } else {
        next_tick_.reset();
      }
      return {};
    case CommandKind::SetStreaming:
      // The flag governs periodic samples only; the answer to SampleNow is written either way.
      streaming_ = command.enabled;
      return {};
    case CommandKind::SampleNow: {
      const Snapshot snapshot = take_snapshot(sampler_, *config_, std::move(command.requestId));
      history_.push_snapshot(snapshot);
      if (auto error = write_snapshot_event(snapshot)) return error;
      // An on-demand sample neither delays nor advances the periodic ones.
      if (!next_tick_ && config_->sampleInterval) next_tick_ = Clock::now() + *config_->sampleInterval;
      return {};
    }
    case CommandKind::ProcessTable:
      if (command.identities) {
        write_process_table(out_, command.requestId, list_process_identities());
      } else {
        write_process_table(out_, command.requestId, list_processes());
      }
      return end_event(out_);
    case CommandKind::ReadHistory:
      // No end_event is needed here, because write_answer ends each event it writes.
      return history_.write_answer(out_, command.requestId, command.windowMs, wall_clock_ms());
    case CommandKind::MemoryPressure: {
      const auto raw = read_memory_pressure_level();
      std::optional<std::uint32_t> level;
      // Zero and negative readings are sent as no level, which also keeps a negative number out of
      // the unsigned cast.
      if (raw && *raw > 0) level = static_cast<std::uint32_t>(*raw);
      write_memory_pressure(out_, command.requestId, level);
      return end_event(out_);
    }
    case CommandKind::Shutdown:
      turn = Turn::Stop;
      return {};
  }
  return {};
}

void MonitorLoop::configure(const Command& command) {
  MonitorConfig config;
  config.sampleInterval = normalise_interval(command.sampleIntervalMs);
  config.externalProcesses = process_map(command.externalProcesses);
  config.rootPid = command.rootPid;
  // The whole configuration is swapped in one step. The history and the streaming flag are left
  // alone, so both outlive a second configure.
  config_ = std::move(config);
  refresh_tree(sampler_, *config_);  // primes the CPU readings
  if (config_->sampleInterval) {
    // The tick is due immediately, so the first periodic sample follows on the next pass of the
    // loop.
    next_tick_ = Clock::now();
  } else {
    next_tick_.reset();
  }
}

std::error_code MonitorLoop::periodic_sample() {
  const Snapshot snapshot = take_snapshot(sampler_, *config_, std::nullopt);
  // The history is filled even while streaming is off, so a later ReadHistory can return samples
  // that were never sent.
  history_.push_snapshot(snapshot);
  if (streaming_) {
    if (auto error = write_snapshot_event(snapshot)) return error;
  }
  // Re-armed from the end of the sample: slow samples stretch the period.
  next_tick_ = Clock::now() + *config_->sampleInterval;
  return {};
}

std::error_code MonitorLoop::write_snapshot_event(const Snapshot& snapshot) {
  write_snapshot(out_, snapshot);
  return end_event(out_);
}

std::error_code MonitorLoop::write_error_event(std::string_view code, std::string_view message, bool recoverable) {
  write_error(out_, code, message, recoverable);
  return end_event(out_);
}

}  // namespace monitor
