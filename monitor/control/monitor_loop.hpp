#pragma once

#include "awake_clock.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include "command.hpp"
#include "command_reader.hpp"
#include "monitor_config.hpp"
#include "output_writer.hpp"
#include "sample_history.hpp"
#include "sampler.hpp"

namespace monitor {

// The monitor's main routine: greets the host, starts the command reader and
// answers commands and the sampling timer until shutdown, the end of the
// input, or a failed write of its output (returned).
class MonitorLoop {
 public:
  MonitorLoop(int input_fd, int output_fd);
  std::error_code run();

 private:
  using Clock = AwakeClock;
  enum class Turn { Continue, Stop };

  std::error_code handle(Command& command, Turn& turn);
  std::error_code periodic_sample();
  std::error_code write_snapshot_event(const Snapshot& snapshot);
  std::error_code write_error_event(std::string_view code, std::string_view message, bool recoverable);
  void configure(const Command& command);

  int input_fd_;
  OutputWriter out_;
  SamplerState sampler_;
  SampleHistory history_;
  std::optional<MonitorConfig> config_;
  bool streaming_ = false;
  std::optional<Clock::time_point> next_tick_;
};

// 0: no periodic sampling; otherwise 250 ms to 60 s.
std::optional<std::chrono::milliseconds> normalise_interval(std::uint64_t requested_ms);

}  // namespace monitor
