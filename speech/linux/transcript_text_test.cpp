/*
 * Table-driven checks of how spokenText cleans a segment and how packSpeech fills its windows,
 * both comparing whole results with exact expected values.
 */
#include "transcript_text.hpp"

#include <gtest/gtest.h>

#include "whisper_recogniser.hpp"

namespace speech::linux_backend {
namespace {

TEST(SpokenText, KeepsWordsAndDropsMarkers) {
  // A bracket closes only with its own kind, so the "]" in "(a ] b)" is dropped with the marker.
  // The decoder moves on one byte after a failure, so the two bytes of the cut character give two
  // replacement characters.
  const std::pair<std::string, std::string> cases[] = {
      {" And so my fellow Americans.", "And so my fellow Americans."},
      {" [BLANK_AUDIO]", ""},
      {" (music)", ""},
      {"[inaudible] (fire crackling)", ""},
      {" Hello (laughs) world.", "Hello world."},
      {" *coughs* Right.", "Right."},
      {"\u266A la la \u266A", "la la"},
      {" [outer (inner) still] kept", "kept"},
      {" (a ] b) c", "c"},
      {" unclosed ( bracket", "unclosed ( bracket"},
      {" one * star", "one * star"},
      {" tabs\tand\n lines ", "tabs and lines"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"bad \xC3 byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE6\x97", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF surrogate \xED\xA0\x80", "overlong \xEF\xBF\xBD\xEF\xBF\xBD surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // The input is printed on a mismatch, which tells the failing row.
  for (const auto& [in, out] : cases) EXPECT_EQ(spokenText(in), out) << in;
}

TEST(PackSpeech, FillsWindowsInOrderAndCutsLongStretches) {
  // Window 100, gap 10.
  EXPECT_EQ(packSpeech({}, 100, 10), (std::vector<std::vector<Span>>{}));
  // 40 + 10 + 45 = 95 samples fit. The gap counted is the packed one, not the distance in the
  // recording.
  EXPECT_EQ(packSpeech({{0, 40}, {50, 95}}, 100, 10), (std::vector<std::vector<Span>>{{{0, 40}, {50, 95}}}));
  // 40 + 10 + 51 > 100: the second stretch opens a new window.
  EXPECT_EQ(packSpeech({{0, 40}, {50, 101}, {200, 210}}, 100, 10),
            (std::vector<std::vector<Span>>{{{0, 40}}, {{50, 101}, {200, 210}}}));
  // The last piece of a cut stretch leaves room for others: 50 + 10 + 10 = 70.
  EXPECT_EQ(packSpeech({{0, 250}, {300, 310}}, 100, 10),
            (std::vector<std::vector<Span>>{{{0, 100}}, {{100, 200}}, {{200, 250}, {300, 310}}}));
}

}  // namespace
}  // namespace speech::linux_backend
