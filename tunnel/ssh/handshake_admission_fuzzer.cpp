// libFuzzer target for the handshake admission: any sequence of arrivals,
// endings, penalties and passing time, driven as the handshake server
// drives it, must keep its invariants: the waiting count is the
// handshakes started and not ended; no source holds more than its share
// and no more than the capacity wait; a source is turned away at most 10 s
// after its last penalty (one penalty past the threshold, however many
// connections ended together); refusal notices alternate per source; and
// pruning forgets what is spent.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "handshake_admission.hpp"

namespace {

using tunnel::HandshakeAdmission;
using Clock = HandshakeAdmission::Clock;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Model {
  std::map<HandshakeAdmission::Id, std::string> waiting;  // id -> source
  std::map<std::string, Clock::time_point> lastPenalty;
  std::map<std::string, bool> refused;

  std::size_t of(const std::string& source) const {
    std::size_t n = 0;
    for (const auto& [id, s] : waiting) n += s == source;
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t capacity = 1 + data[0] % 64;
  HandshakeAdmission admission(capacity);
  Model model;
  Clock::time_point now{};
  HandshakeAdmission::Id nextId = 1;
  constexpr HandshakeAdmission::Ending kEndings[] = {
      HandshakeAdmission::Ending::Authenticated, HandshakeAdmission::Ending::Abandoned,
      HandshakeAdmission::Ending::Refused, HandshakeAdmission::Ending::TimedOut};

  auto end = [&](HandshakeAdmission::Id id, HandshakeAdmission::Ending ending) {
    const std::string source = model.waiting.at(id);
    model.waiting.erase(id);
    admission.ended(id, ending, now);
    if (ending != HandshakeAdmission::Ending::Authenticated) model.lastPenalty[source] = now;
  };

  for (std::size_t i = 1; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i] % 6, arg = data[i + 1];
    const std::string source = "10.0.0." + std::to_string(arg % 8);
    switch (op) {
      case 0: {  // a connection arrives
        if (admission.penalised(source, now)) {
          check(model.lastPenalty.count(source) && now - model.lastPenalty[source] < std::chrono::seconds(10));
          break;
        }
        if (const auto victim = admission.makeRoomFor(source)) {
          check(model.waiting.count(*victim));
          end(*victim, HandshakeAdmission::Ending::Abandoned);
        }
        const HandshakeAdmission::Id id = nextId++;
        admission.started(id, source);
        model.waiting[id] = source;
        check(model.of(source) <= admission.perSource());
        check(model.waiting.size() <= capacity);
        break;
      }
      case 1:  // a waiting handshake ends
        if (!model.waiting.empty()) {
          auto it = model.waiting.begin();
          std::advance(it, arg % model.waiting.size());
          end(it->first, kEndings[(arg >> 3) % 4]);
        }
        break;
      case 2:  // a connection turned away before it started
        admission.penalise(source, kEndings[(arg >> 3) % 4], now);
        if ((arg >> 3) % 4 != 0) model.lastPenalty[source] = now;
        break;
      case 3:  // time passes: up to about 13 s
        now += std::chrono::milliseconds(arg * 50);
        break;
      case 4:  // out of descriptors
        if (const auto victim = admission.victim()) {
          check(model.waiting.count(*victim));
          end(*victim, HandshakeAdmission::Ending::Abandoned);
        }
        break;
      case 5: {  // the periodic sweep
        // A penalty is spent 25 s after it was earned at the latest.
        admission.prune(now);
        std::size_t live = 0;
        for (int k = 0; k < 8; ++k) {
          const std::string s = "10.0.0." + std::to_string(k);
          const auto at = model.lastPenalty.find(s);
          live += model.of(s) > 0 || (at != model.lastPenalty.end() && now - at->second < std::chrono::seconds(25));
        }
        check(admission.sources() <= live);
        break;
      }
    }
    check(admission.waiting() == model.waiting.size());
    for (const auto& refusal : admission.takeRefusals()) {
      check(model.refused[refusal.source] != refusal.refused);
      model.refused[refusal.source] = refusal.refused;
      if (refusal.refused) check(refusal.longest <= std::chrono::seconds(10));
    }
  }
  return 0;
}
