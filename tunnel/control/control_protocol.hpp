#pragma once

// The tunnel's wire records: one OutEvent per line on standard output, one
// InCommand per line on standard input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

struct OutEvent {
  std::string Event{};
  std::string TailnetAddr{};
  std::string ListenAddr{};
  std::string SSHHostKey{};
  std::string Build{};
  std::string Machine{};
  std::string Data{};
  std::string Message{};
};

struct InCommand {
  std::string Cmd{};
  std::string Build{};
  std::string Machine{};
  std::string PeerAddr{};
  std::string PeerHostKey{};
  std::string Data{};
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
};

// Compact JSON in field order, empty fields left out, with <, >, &, U+2028
// and U+2029 as \u escapes. No line feed.
std::string encodeEvent(const OutEvent& event);

// Decodes one line: keys match without regard to letter case, the last of
// repeated keys wins, unknown keys are ignored, null leaves a field as it
// is; cols and rows take only JSON integers within 64 bits. Nothing when
// the line is not a valid command object. The literal null is an empty
// command.
std::optional<InCommand> decodeCommand(std::string_view line);

}  // namespace tunnel
