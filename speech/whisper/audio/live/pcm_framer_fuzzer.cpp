// Any bytes as PCM of either encoding, cut into pieces where the input says:
// every whole sample comes out once, in order, the same as when the bytes
// arrive in one piece, and only a cut-off sample is an error at the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pcm_framer.hpp"

using namespace speech;
using namespace speech::whisper_backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto encoding = data[0] & 1 ? PcmFormat::Encoding::F32le : PcmFormat::Encoding::S16le;
  const std::uint8_t step = data[1];
  const std::span<const unsigned char> bytes(data + 2, size - 2);
  PcmFramer whole(encoding);
  PcmFramer pieces(encoding);
  std::vector<float> once;
  std::vector<float> cut;
  whole.push(bytes, once);
  for (std::size_t at = 0, n = 0; at < bytes.size(); at += n) {
    n = std::min<std::size_t>(bytes.size() - at, 1 + (step + at) % 7);
    pieces.push(bytes.subspan(at, n), cut);
  }
  if (once.size() != bytes.size() / whole.sampleBytes() || cut.size() != once.size() ||
      (!once.empty() && std::memcmp(once.data(), cut.data(), once.size() * sizeof(float)) != 0) ||
      whole.finish().has_value() != (bytes.size() % whole.sampleBytes() != 0) ||
      pieces.finish().has_value() != whole.finish().has_value()) {
    std::abort();
  }
  return 0;
}
