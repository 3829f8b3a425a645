#pragma once

// Who may start an SSH handshake and who makes room for whom, by source
// address, after OpenSSH's PerSourceMaxStartups and PerSourcePenalties: no
// one source holds more than a share of the handshakes in waiting; a
// newcomer that does not fit pushes out the oldest handshake of the source
// holding the most (its own first, once it holds its share); and a source
// whose connections keep failing waits a while before it may start
// another. A flood from one or a few sources thus costs the others nothing.
// A source earns penalties only up to the threshold where it starts to
// wait, so that a burst of connections ending together (700 silent ones,
// say) costs it no more than a few seconds, not one penalty each.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tunnel {

class HandshakeAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  // How a handshake ended, for the penalty its source gets.
  enum class Ending {
    Authenticated,  // none
    Abandoned,      // the peer left, or was pushed out, before authenticating: 1 s
    Refused,        // too many wrong passwords: 5 s
    TimedOut,       // still in its handshake at the deadline: 10 s
  };

  static constexpr auto kPenaltyThreshold = std::chrono::seconds(15);  // beyond it, the source waits

  // A source starting or ceasing to be turned away, for the tunnel to say.
  struct Refusal {
    std::string source;
    bool refused;                 // started (true) or ended
    Clock::duration longest{};    // started: how long it lasts at most
  };

  // `capacity`: handshakes waiting at once; one source holds at most a
  // quarter of them (at least one).
  explicit HandshakeAdmission(std::size_t capacity);

  // Whether the source must wait out its penalty before starting another.
  bool penalised(const std::string& source, Clock::time_point now);
  // The waiting handshake to push out so that one more from `source` fits;
  // none when there is room.
  std::optional<Id> makeRoomFor(const std::string& source) const;
  // The waiting handshake to push out when the process runs short of
  // descriptors: the oldest of the source holding the most (of sources
  // holding equally many, the one whose oldest came first).
  std::optional<Id> victim() const;

  void started(Id id, const std::string& source);
  void ended(Id id, Ending ending, Clock::time_point now);
  // Counts a connection that never started against its source.
  void penalise(const std::string& source, Ending ending, Clock::time_point now);
  // Forgets the sources with nothing waiting and their penalty spent, so
  // that a flood from many addresses leaves no trace.
  void prune(Clock::time_point now);
  // The sources that started or ceased to be turned away since the last call.
  std::vector<Refusal> takeRefusals() { return std::exchange(refusals_, {}); }

  std::size_t waiting() const { return waiting_; }
  std::size_t perSource() const { return perSource_; }
  // Sources known: those with handshakes waiting or a penalty not yet spent.
  std::size_t sources() const { return sources_.size(); }

 private:
  struct Source {
    std::deque<Id> waiting;  // oldest first
    Clock::time_point penaltyUntil{};
    bool refused = false;    // its new connections are turned away
  };

  // Notes that a refused source's wait is over, once it is.
  void noteIfAccepted(const std::string& source, Source& s, Clock::time_point now);
  void forgetIfIdle(const std::string& source, Clock::time_point now);
  // Takes a source out of, or puts it back into, bySize_ around a change.
  void unrank(const std::string& source, const Source& s);
  void rank(const std::string& source, const Source& s);

  const std::size_t capacity_;
  const std::size_t perSource_;
  std::size_t waiting_ = 0;
  std::unordered_map<std::string, Source> sources_;
  std::unordered_map<Id, std::string> sourceOf_;
  // Sources with handshakes waiting, ranked by how many, then by how old
  // their oldest is (its id turned over, so that older ranks higher).
  std::set<std::tuple<std::size_t, Id, std::string>> bySize_;
  std::vector<Refusal> refusals_;
};

}  // namespace tunnel
