// libFuzzer target for the control channel: any line must decode to a
// command or be refused without a crash, and the decoded texts must encode
// to valid JSON.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto command = tunnel::decodeCommand(line);
  if (!command) return 0;
  const std::string encoded = tunnel::encodeEvent({.Event = command->Cmd,
                                                   .Build = command->Build,
                                                   .Machine = command->Machine,
                                                   .Data = command->Data,
                                                   .Message = command->PeerHostKey});
  const auto parsed = nlohmann::json::parse(encoded, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || parsed.value("event", std::string()) != command->Cmd) __builtin_trap();
  return 0;
}
