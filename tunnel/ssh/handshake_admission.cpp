#include "handshake_admission.hpp"

#include <algorithm>

namespace tunnel {

namespace {

HandshakeAdmission::Clock::duration penaltyFor(HandshakeAdmission::Ending ending) {
  switch (ending) {
    case HandshakeAdmission::Ending::Authenticated: return {};
    case HandshakeAdmission::Ending::Abandoned: return std::chrono::seconds(1);
    case HandshakeAdmission::Ending::Refused: return std::chrono::seconds(5);
    case HandshakeAdmission::Ending::TimedOut: return std::chrono::seconds(10);
  }
  return {};
}

}  // namespace

HandshakeAdmission::HandshakeAdmission(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), perSource_(std::max<std::size_t>(capacity_ / 4, 1)) {}

bool HandshakeAdmission::penalised(const std::string& source, Clock::time_point now) {
  const auto it = sources_.find(source);
  if (it == sources_.end()) return false;
  Source& s = it->second;
  if (s.penaltyUntil - now > kPenaltyThreshold) {
    if (!s.refused) refusals_.push_back({source, true, s.penaltyUntil - now - kPenaltyThreshold});
    s.refused = true;
    return true;
  }
  noteIfAccepted(source, s, now);
  forgetIfIdle(source, now);
  return false;
}

void HandshakeAdmission::noteIfAccepted(const std::string& source, Source& s, Clock::time_point now) {
  if (s.refused && s.penaltyUntil - now <= kPenaltyThreshold) {
    s.refused = false;
    refusals_.push_back({source, false});
  }
}

std::optional<HandshakeAdmission::Id> HandshakeAdmission::makeRoomFor(const std::string& source) const {
  const auto it = sources_.find(source);
  if (it != sources_.end() && it->second.waiting.size() >= perSource_) return it->second.waiting.front();
  if (waiting_ < capacity_) return std::nullopt;
  return victim();
}

std::optional<HandshakeAdmission::Id> HandshakeAdmission::victim() const {
  if (bySize_.empty()) return std::nullopt;
  return sources_.at(std::get<2>(*bySize_.rbegin())).waiting.front();
}

void HandshakeAdmission::unrank(const std::string& source, const Source& s) {
  if (!s.waiting.empty()) bySize_.erase({s.waiting.size(), ~s.waiting.front(), source});
}

void HandshakeAdmission::rank(const std::string& source, const Source& s) {
  if (!s.waiting.empty()) bySize_.insert({s.waiting.size(), ~s.waiting.front(), source});
}

void HandshakeAdmission::started(Id id, const std::string& source) {
  Source& s = sources_[source];
  unrank(source, s);
  s.waiting.push_back(id);
  rank(source, s);
  sourceOf_.emplace(id, source);
  ++waiting_;
}

void HandshakeAdmission::ended(Id id, Ending ending, Clock::time_point now) {
  const auto found = sourceOf_.find(id);
  if (found == sourceOf_.end()) return;
  const std::string source = std::move(found->second);
  sourceOf_.erase(found);
  Source& s = sources_.at(source);
  unrank(source, s);
  s.waiting.erase(std::find(s.waiting.begin(), s.waiting.end(), id));
  rank(source, s);
  --waiting_;
  penalise(source, ending, now);
}

void HandshakeAdmission::penalise(const std::string& source, Ending ending, Clock::time_point now) {
  const auto penalty = penaltyFor(ending);
  if (penalty.count() > 0) {
    Source& s = sources_[source];
    // Past the threshold a source already waits; more would only make a
    // burst that ends at once cost one penalty per connection.
    if (s.penaltyUntil - now <= kPenaltyThreshold) s.penaltyUntil = std::max(s.penaltyUntil, now) + penalty;
  }
  forgetIfIdle(source, now);
}

void HandshakeAdmission::prune(Clock::time_point now) {
  for (auto& [source, s] : sources_) noteIfAccepted(source, s, now);
  std::erase_if(sources_, [&](const auto& entry) { return entry.second.waiting.empty() && entry.second.penaltyUntil <= now; });
}

void HandshakeAdmission::forgetIfIdle(const std::string& source, Clock::time_point now) {
  const auto it = sources_.find(source);
  if (it == sources_.end() || !it->second.waiting.empty() || it->second.penaltyUntil > now) return;
  noteIfAccepted(source, it->second, now);
  sources_.erase(it);
}

}  // namespace tunnel
