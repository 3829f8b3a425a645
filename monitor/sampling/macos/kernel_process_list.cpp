/*
 * Fetches the process table through a query the caller supplies, then walks it in fixed steps and
 * hands a visitor the identity fields. The bytes from read_process_list are what for_each_identity
 * takes; the walk writes to them, and the names it passes point into them.
 */
#include "kernel_process_list.hpp"

#include <cerrno>
#include <cstring>

namespace monitor::sampling::macos {

namespace {

using namespace kinfo_proc_offsets;

template <class T>
T field(const std::byte* record, std::size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

}  // namespace

std::optional<std::vector<std::byte>> read_process_list(const ListQuery& query) {
  for (int fill = 0; fill < 3; ++fill) {
    // The size is asked again on each round, so a retry gets a buffer that fits the grown list.
    std::size_t size = 0;
    if (query(nullptr, &size) != 0) return std::nullopt;
    std::vector<std::byte> list;
    try {
      list.resize(size + 32 * kKinfoProcSize);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    // The query takes the buffer's capacity in through `size`, so the added room must be counted.
    size = list.size();
    const int error = query(list.data(), &size);
    if (error == 0) {
      list.resize(std::min(size, list.size()));
      return list;
    }
    if (error != ENOMEM) return std::nullopt;
  }
  return std::nullopt;
}

void for_each_identity(std::span<std::byte> list, const std::function<void(const IdentityRecord&)>& visit) {
  for (std::size_t at = 0; at + kKinfoProcSize <= list.size(); at += kKinfoProcSize) {
    std::byte* record = list.data() + at;
    const auto pid = field<std::int32_t>(record, kPid);
    if (pid < 1) continue;
    // A name that fills its field has no NUL, and reading it would run on into the bytes behind.
    record[kName + kNameSize - 1] = std::byte{0};  // at most 16 bytes of name
    const auto seconds = field<std::int64_t>(record, kStartSeconds);
    const auto micros = field<std::int32_t>(record, kStartMicros);
    // Unsigned arithmetic wraps where signed overflow would be undefined; -2 seconds and 999999
    // microseconds still give -1000001.
    const std::uint64_t start = static_cast<std::uint64_t>(seconds) * 1000000u + static_cast<std::uint64_t>(static_cast<std::int64_t>(micros));
    visit({pid, field<std::int32_t>(record, kParent), field<std::int32_t>(record, kGroup),
           static_cast<std::int64_t>(start), reinterpret_cast<const char*>(record + kName)});
  }
}

}  // namespace monitor::sampling::macos
