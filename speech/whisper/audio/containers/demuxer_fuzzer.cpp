// Any bytes as a file of one container (VELLANE_OPEN_CONTAINER names its
// reader): the reader opens or refuses them and hands out packets to the
// end, twice, within the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "demuxer.hpp"

using namespace speech::whisper_backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource source({data, size});
  auto opened = VELLANE_OPEN_CONTAINER(source);
  auto* demuxer = std::get_if<std::unique_ptr<Demuxer>>(&opened);
  if (demuxer == nullptr || !*demuxer) return 0;
  std::vector<std::uint8_t> packet;
  for (int pass = 0; pass < 2; ++pass) {
    for (auto more = (*demuxer)->next(packet); std::get<bool>(more); more = (*demuxer)->next(packet)) {
    }
    (*demuxer)->rewind();
  }
  return 0;
}
