#include "handshake_admission.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace tunnel {
namespace {

using Ending = HandshakeAdmission::Ending;
using namespace std::chrono_literals;

TEST(HandshakeAdmission, NoSourceHoldsMoreThanItsShareAndTheLargestMakesRoom) {
  HandshakeAdmission admission(8);  // a source holds at most 2
  ASSERT_EQ(admission.perSource(), 2u);
  HandshakeAdmission::Id next = 0;
  std::vector<HandshakeAdmission::Id> pushedOut;
  const auto start = [&](const std::string& source) {
    if (const auto victim = admission.makeRoomFor(source)) {
      pushedOut.push_back(*victim);
      admission.ended(*victim, Ending::Abandoned, {});
    }
    admission.started(next, source);
    return next++;
  };
  const auto user = start("user");
  // A flooding source pushes out only its own oldest.
  for (int i = 0; i < 10; ++i) start("flood");
  EXPECT_EQ(pushedOut, (std::vector<HandshakeAdmission::Id>{1, 2, 3, 4, 5, 6, 7, 8}));
  for (const char* other : {"b", "b", "c", "c", "d"}) start(other);
  EXPECT_EQ(admission.waiting(), 8u);
  // Full: a newcomer pushes out the oldest of the sources holding the most.
  pushedOut.clear();
  start("e");
  start("e");
  start("f");
  // The flood's oldest, then, with the flood down to one, b's and c's oldest.
  EXPECT_EQ(pushedOut, (std::vector<HandshakeAdmission::Id>{9, 11, 13}));
  EXPECT_EQ(admission.waiting(), 8u);
  EXPECT_NE(admission.victim(), user);
}

TEST(HandshakeAdmission, ASourceThatKeepsFailingWaitsItsPenaltyOut) {
  HandshakeAdmission admission(100);
  const auto now = HandshakeAdmission::Clock::now();
  HandshakeAdmission::Id next = 0;
  const auto fail = [&](const std::string& source, Ending ending) {
    admission.started(next, source);
    admission.ended(next++, ending, now);
  };
  // 1 s for a connection left without authenticating, 5 s for a refused
  // password, 10 s for a handshake cut at its deadline: beyond 15 s a
  // source waits.
  for (int i = 0; i < 15; ++i) fail("quitter", Ending::Abandoned);
  EXPECT_FALSE(admission.penalised("quitter", now));
  fail("quitter", Ending::Abandoned);
  EXPECT_TRUE(admission.penalised("quitter", now));
  EXPECT_FALSE(admission.penalised("quitter", now + 2s));

  fail("guesser", Ending::Refused);
  fail("guesser", Ending::Refused);
  fail("guesser", Ending::Refused);
  EXPECT_FALSE(admission.penalised("guesser", now));
  fail("guesser", Ending::Refused);
  EXPECT_TRUE(admission.penalised("guesser", now));

  // Success costs nothing, and spent penalties are forgotten.
  for (int i = 0; i < 100; ++i) fail("user", Ending::Authenticated);
  EXPECT_FALSE(admission.penalised("user", now));
  admission.prune(now + 21s);
  EXPECT_EQ(admission.sources(), 0u);
}

TEST(HandshakeAdmission, ABurstThatEndsAtOnceCostsOnePenaltyPastTheThreshold) {
  // Penalties stop counting once a source waits: however many handshakes
  // end together, it waits at most one penalty (10 s) past the threshold.
  HandshakeAdmission admission(4096);
  const auto now = HandshakeAdmission::Clock::now();
  HandshakeAdmission::Id next = 0;
  for (const auto& [source, ending, freeAfter] : {std::tuple{"silent", Ending::Abandoned, 1s},
                                                  std::tuple{"staller", Ending::TimedOut, 5s},
                                                  std::tuple{"guesser", Ending::Refused, 5s}}) {
    std::vector<HandshakeAdmission::Id> burst;
    for (int i = 0; i < 700; ++i) admission.started(burst.emplace_back(next++), source);
    for (const auto id : burst) admission.ended(id, ending, now);
    EXPECT_TRUE(admission.penalised(source, now)) << source;
    EXPECT_FALSE(admission.penalised(source, now + freeAfter)) << source;
  }
  // A sustained flood (a hundred connections a second, each failing) still
  // gets about one handshake a second once it waits.
  int admitted = 0;
  for (auto at = now + 5s; at < now + 65s; at += 10ms) {
    if (admission.penalised("silent", at)) continue;
    admission.started(next, "silent");
    admission.ended(next++, Ending::Abandoned, at);
    if (at >= now + 35s) ++admitted;
  }
  EXPECT_GE(admitted, 29);
  EXPECT_LE(admitted, 31);
}

TEST(HandshakeAdmission, SaysWhenASourceStartsAndCeasesToBeRefused) {
  HandshakeAdmission admission(100);
  const auto now = HandshakeAdmission::Clock::now();
  for (HandshakeAdmission::Id id = 0; id < 2; ++id) {
    admission.started(id, "staller");
    admission.ended(id, Ending::TimedOut, now);
  }
  EXPECT_TRUE(admission.takeRefusals().empty());  // nothing refused yet
  EXPECT_TRUE(admission.penalised("staller", now));
  EXPECT_TRUE(admission.penalised("staller", now + 1s));
  auto said = admission.takeRefusals();
  ASSERT_EQ(said.size(), 1u);  // once, however many are turned away
  EXPECT_EQ(said[0].source, "staller");
  EXPECT_TRUE(said[0].refused);
  EXPECT_EQ(said[0].longest, 5s);
  // The end is said when a connection finds the wait over, or at a prune.
  admission.prune(now + 6s);
  said = admission.takeRefusals();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_FALSE(said[0].refused);
  EXPECT_FALSE(admission.penalised("staller", now + 7s));
  EXPECT_TRUE(admission.takeRefusals().empty());
}

}  // namespace
}  // namespace tunnel
