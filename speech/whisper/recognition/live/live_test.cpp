// What listening decides to do next, case by case.
#include <gtest/gtest.h>

#include <ostream>

#include "dictation_plan.hpp"

namespace speech::whisper_backend {

// GoogleTest finds this by argument-dependent lookup, so it has to stand outside the unnamed
// namespace below.
void PrintTo(const DictationStep& step, std::ostream* out) {
  *out << "final";
  for (const Span& s : step.finalise) *out << " [" << s.begin << ", " << s.end << ")";
  if (step.partial) *out << ", volatile [" << step.partial->begin << ", " << step.partial->end << ")";
}

namespace {

// Fill 100, gap 10, a pause of 50, a volatile pass per 20 of new speech, at
// most 5 waiting.
const DictationSettings kSettings{100, 10, 50, 20, 5};

struct Case {
  const char* what;
  std::vector<Span> spans;
  // How many of the spans, from the front, have an end that will not move; the ones after them are
  // still open.
  std::size_t settled;
  // Speech up to here is already final: at 50, {0, 50} drops out and {100, 140} is left to decide
  // on.
  std::size_t finalThrough;
  // The pause runs from the last settled end to here, or to the next stretch: 220 - 170 = 50 is
  // just long enough.
  std::size_t samples;
  // Where the last volatile pass stopped. For an open stretch 135 - 125 = 10 is too little for
  // another and 150 - 125 = 25 is enough; a settled one gets its pass for 140 - 125 = 15, or its
  // last words would stay unseen.
  std::size_t partialThrough;
  // 6 is over the limit of 5, so a pass that 25 new samples would earn is held back.
  std::size_t waiting;
  bool ended;
  DictationStep step;
};

TEST(DictationPlan, WhatBecomesFinalAndWhatIsShownVolatile) {
  // Windows count gaps too: 50 + 10 + 35 = 95 fits in 100, but a further 10 + 30 does not, so the
  // first two stretches go out.
  const std::vector<Case> cases = {
      {"nothing heard", {}, 0, 0, 500, 0, 0, false, {}},
      {"an open stretch too short for a pass", {{100, 115}}, 0, 0, 115, 0, 0, false, {}},
      {"an open stretch long enough for a first pass", {{100, 125}}, 0, 0, 125, 0, 0, false, {{}, Span{100, 125}}},
      {"too little new speech since the last pass", {{100, 135}}, 0, 0, 135, 125, 0, false, {}},
      {"enough new speech since the last pass", {{100, 150}}, 0, 0, 150, 125, 0, false, {{}, Span{100, 150}}},
      {"no pass while behind", {{100, 150}}, 0, 0, 150, 125, 6, false, {}},
      {"a settled stretch whose end the last pass did not hear", {{100, 140}}, 1, 0, 160, 125, 0, false,
       {{}, Span{100, 140}}},
      {"a settled stretch heard to its end, waiting for its pause", {{100, 140}}, 1, 0, 160, 140, 0, false, {}},
      {"a pause after the settled stretches makes them final", {{100, 140}, {150, 170}}, 2, 0, 220, 170, 0, false,
       {{{100, 140}, {150, 170}}, std::nullopt}},
      {"no pause before an open stretch", {{100, 140}, {170, 200}}, 1, 0, 400, 200, 0, false, {}},
      {"an open stretch after a pause (heard late)", {{100, 140}, {300, 320}}, 1, 0, 400, 320, 0, false,
       {{{100, 140}}, std::nullopt}},
      {"settled stretches after a pause (heard late) go in a window of their own", {{0, 20}, {30, 40}, {100, 120}}, 3, 0,
       130, 120, 0, false, {{{0, 20}, {30, 40}}, std::nullopt}},
      {"the next settled stretch would not fit the window", {{0, 50}, {60, 95}, {120, 150}}, 3, 0, 160, 150, 0, false,
       {{{0, 50}, {60, 95}}, std::nullopt}},
      {"the open stretch would not fit the window", {{0, 50}, {60, 145}}, 1, 0, 145, 145, 0, false,
       {{{0, 50}}, std::nullopt}},
      {"the open stretch still fits", {{0, 50}, {60, 90}}, 1, 0, 90, 90, 0, false, {}},
      {"the end of the input makes everything final", {{100, 140}, {150, 170}}, 1, 0, 170, 0, 0, true,
       {{{100, 140}, {150, 170}}, std::nullopt}},
      {"what is final counts no more", {{0, 50}, {100, 140}}, 2, 50, 300, 140, 0, false,
       {{{100, 140}}, std::nullopt}},
      {"everything final", {{0, 50}}, 1, 50, 300, 0, 0, true, {}},
  };
  for (const Case& c : cases) {
    const SpeechSoFar speech{c.spans, c.settled, std::nullopt};
    // A mismatch does not stop the loop, so one run shows every case that fails.
    EXPECT_EQ(nextStep({speech, c.finalThrough, c.samples, c.partialThrough, c.waiting, c.ended}, kSettings), c.step)
        << c.what;
  }
}

}  // namespace
}  // namespace speech::whisper_backend
