#include "process_readings.hpp"

#include <cstring>
#include <limits>

namespace monitor::sampling::macos {

std::optional<ArgumentBlock> parse_argument_block(std::span<const char> block) {
  std::int32_t count = 0;
  if (block.size() < sizeof count) return std::nullopt;
  std::memcpy(&count, block.data(), sizeof count);
  if (count < 0) return std::nullopt;
  std::string_view rest(block.data() + sizeof count, block.size() - sizeof count);

  ArgumentBlock parsed;
  const std::size_t pathEnd = rest.find('\0');
  parsed.executablePath = std::string(rest.substr(0, pathEnd));
  if (parsed.executablePath.empty()) return std::nullopt;
  // The path and its NUL are padded with NULs to a multiple of the pointer
  // size, counted from the start of the strings; only those are skipped, so
  // that an empty first argument stays one.
  const std::size_t strings = rest.size();
  rest.remove_prefix(pathEnd == std::string_view::npos ? rest.size() : pathEnd);
  while (!rest.empty() && rest.front() == '\0') {
    const std::size_t at = strings - rest.size();
    if (at > pathEnd && at % sizeof(std::uint64_t) == 0) break;
    rest.remove_prefix(1);
  }
  for (std::int32_t i = 0; i < count && !rest.empty(); ++i) {
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) break;  // cut off by the end of the block
    parsed.arguments.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return parsed;
}

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

std::string numbered(long long n) { return "Unknown(" + std::to_string(n) + ")"; }

}  // namespace

std::string status_word(std::optional<std::uint32_t> bsdStatus, std::optional<std::int32_t> threadRunState) {
  if (!bsdStatus) return numbered(0);
  switch (*bsdStatus) {
    case 1: return "Idle";
    case 2:
      // SRUN: the thread's run state tells running from stopped or waiting.
      if (!threadRunState) return "Run";
      switch (*threadRunState) {
        case 1: return "Run";
        case 2: return "Stop";
        case 3: return "Sleep";
        case 4: return "Dead";
        case 5: return "Parked";
        default: return numbered(*threadRunState);
      }
    case 3: return "Sleep";
    case 4: return "Stop";
    case 5: return "Zombie";
    default: return numbered(*bsdStatus);
  }
}

std::uint64_t units_to_ns(std::uint64_t units, std::uint32_t numer, std::uint32_t denom) {
  if (denom == 0) return 0;
  const unsigned __int128 ns = static_cast<unsigned __int128>(units) * numer / denom;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return ns > kMax ? kMax : static_cast<std::uint64_t>(ns);
}

std::uint64_t run_time_sec(std::int64_t nowSec, std::uint64_t startSec) {
  if (nowSec < 0 || static_cast<std::uint64_t>(nowSec) < startSec) return 0;
  return static_cast<std::uint64_t>(nowSec) - startSec;
}

}  // namespace monitor::sampling::macos
