#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "output_writer.hpp"

namespace monitor::json {

// Pieces of the monitor's compact JSON output, written straight into the
// output buffer.
void write_string(OutputWriter& out, std::string_view text);
void write_u64(OutputWriter& out, std::uint64_t value);
void write_i64(OutputWriter& out, std::int64_t value);
inline void write_bool(OutputWriter& out, bool value) { out.append(value ? "true" : "false"); }
// Shortest round-trip digits of the 32-bit value, positional for decimal
// exponents -6..12, exponent form with an explicit sign otherwise; null when
// the value is not finite.
void write_f32(OutputWriter& out, float value);
std::string format_f32(float value);
// Shortest round-trip digits of a 64-bit value in plain positional notation,
// never in exponent form ("100000000000000000000", "0.000001", "-0").
std::string format_f64_positional(double value);

}  // namespace monitor::json
