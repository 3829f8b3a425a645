#include "handshake_admission.hpp"

#include <gtest/gtest.h>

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

  for (int i = 0; i < 1000; ++i) fail("staller", Ending::TimedOut);
  EXPECT_TRUE(admission.penalised("staller", now + 584s));  // at most ten minutes
  EXPECT_FALSE(admission.penalised("staller", now + 586s));

  // Success costs nothing, and spent penalties are forgotten.
  for (int i = 0; i < 100; ++i) fail("user", Ending::Authenticated);
  EXPECT_FALSE(admission.penalised("user", now));
  admission.prune(now + 601s);
  EXPECT_EQ(admission.sources(), 0u);
}

}  // namespace
}  // namespace tunnel
