/*
 * Two tables of input and expected output pin down how recognised text is tidied: spokenText
 * strips sound markers and repairs bytes, withoutLoops cuts text that repeats itself. Both tests
 * walk their table with EXPECT_EQ, so one failing row doesn't hide the rows after it, and the
 * input is printed to tell which row failed.
 */
#include "transcript_text.hpp"

#include <gtest/gtest.h>


namespace speech::whisper_backend {
namespace {

TEST(SpokenText, KeepsWordsAndDropsMarkers) {
  // A bracket of another kind doesn't close a group, so "(a ] b)" goes as a whole, while an opener
  // or star without its partner stays as text. Broken UTF-8 gives one U+FFFD per bad byte, not per
  // sequence: the cut "\xE6\x97" becomes two.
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
  for (const auto& [in, out] : cases) EXPECT_EQ(spokenText(in), out) << in;
}

TEST(WithoutLoops, TextIsCutWhereItGoesRound) {
  // The first round of a loop is kept, even when the text breaks off inside a later round.
  const std::pair<std::string, std::string> cases[] = {
      {"And so my fellow Americans. And so my fellow Americans.", "And so my fellow Americans."},
      {"And so my fellow Americans asked me to ask me to ask me to ask", "And so my fellow Americans asked me to ask"},
      {"Ask not... ... ... ...", "Ask not... ..."},
      {"He was not. He was not. He was not.", "He was not."},
      {"Mr. John, Mr. John, Mr. John", "Mr. John,"},
      {"ask what you can do for your country", "ask what you can do for your country"},
      {"that that is", "that that is"},  // a word twice stands
      {"no, no, no", "no,"},
      {"a b a c a b", "a b a c a b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(withoutLoops(in), out) << in;
}

}  // namespace
}  // namespace speech::whisper_backend
