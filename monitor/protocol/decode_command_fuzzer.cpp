// libFuzzer target: any valid UTF-8 line must decode to a command or a
// description without crashing, hanging or leaking.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "command.hpp"
#include "utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The reader hands over only valid UTF-8 without line feeds.
  if (!monitor::utf8::is_valid(line) || line.find('\n') != std::string_view::npos) return -1;
  auto result = monitor::decode_command(line);
  if (auto* error = std::get_if<monitor::DecodeError>(&result)) {
    if (error->description.empty()) __builtin_trap();
  }
  return 0;
}
