/*
 * Turns a locale name in POSIX or BCP 47 spelling into one canonical tag, so that different
 * spellings compare equal as strings. The name loses its character set or modifier, is split into
 * subtags, and is then consumed left to right by a single index. Each optional part takes a subtag
 * only when its length and characters fit. Whatever remains must open an extension or private use,
 * otherwise the whole name is refused. Letter tests and case changes cover ASCII only, so the
 * process locale has no influence.
 */
#include "locale_tags.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace speech::whisper_backend {

namespace {

bool allOf(std::string_view text, int (*test)(int)) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}
int isAsciiAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int isAsciiDigit(int c) { return c >= '0' && c <= '9'; }
int isAsciiAlnum(int c) { return isAsciiAlpha(c) || isAsciiDigit(c); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// Language codes that BCP 47's registry deprecates in favour of another.
std::string_view preferredLanguage(std::string_view language) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
  for (const auto& [deprecated, preferred] : kAliases) {
    if (language == deprecated) return preferred;
  }
  return language;
}

}  // namespace

std::optional<std::string> canonicalTag(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 100) return std::nullopt;
  // A POSIX locale name's character set and modifier ("en_US.UTF-8",
  // "de_DE@euro") say nothing of the language.
  const std::string_view text = std::string_view(identifier).substr(0, identifier.find_first_of(".@"));
  std::vector<std::string_view> subtags;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find_first_of("-_", start);
    // On the last subtag `end` is npos; the difference is still huge, and substr clamps it to the
    // rest.
    const std::string_view subtag = text.substr(start, end - start);
    // An empty subtag means a leading, doubled or trailing separator, or no text before the '.' or
    // '@'.
    if (subtag.empty() || subtag.size() > 8 || !allOf(subtag, isAsciiAlnum)) return std::nullopt;
    subtags.push_back(subtag);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  // language [-extlang] [-script] [-region] *(-variant) *(-extension) [-privateuse]
  std::size_t at = 0;
  const std::string_view language = subtags[at++];
  if (!allOf(language, isAsciiAlpha) || language.size() == 4 || language.size() == 1) return std::nullopt;
  // Lower case comes first because the alias table is matched exactly: "IW" becomes "iw", then
  // "he".
  std::string tag(preferredLanguage(lower(language)));
  if (tag == "und" && subtags.size() == 1) return std::nullopt;
  if (language.size() <= 3) {
    // Only letters count here, so the 419 of "es-419" is left for the region.
    for (int extlangs = 0; extlangs < 3 && at < subtags.size() && subtags[at].size() == 3 && allOf(subtags[at], isAsciiAlpha);
         ++extlangs) {
      tag += "-" + lower(subtags[at++]);
    }
  }
  if (at < subtags.size() && subtags[at].size() == 4 && allOf(subtags[at], isAsciiAlpha)) {
    std::string script = lower(subtags[at++]);
    script[0] = static_cast<char>(script[0] - 'a' + 'A');
    tag += "-" + script;
  }
  if (at < subtags.size() && ((subtags[at].size() == 2 && allOf(subtags[at], isAsciiAlpha)) ||
                              (subtags[at].size() == 3 && allOf(subtags[at], isAsciiDigit)))) {
    tag += "-" + upper(subtags[at++]);
  }
  // A four-character variant must start with a digit, as "1996" does, which keeps it distinct from
  // a script.
  while (at < subtags.size() && (subtags[at].size() >= 5 || (subtags[at].size() == 4 && isAsciiDigit(subtags[at][0])))) {
    tag += "-" + lower(subtags[at++]);
  }
  // Extensions ("-u-ca-gregory") and private use ("-x-…"): a singleton,
  // then at least one subtag (of two letters or more, but for private use).
  while (at < subtags.size()) {
    // A subtag out of order ends up here: in "en-US-GB" the second region is no singleton.
    if (subtags[at].size() != 1) return std::nullopt;
    const std::string singleton = lower(subtags[at++]);
    const std::size_t shortest = singleton == "x" ? 1 : 2;
    std::size_t taken = 0;
    // Outside private use, a one-character subtag ends this extension and opens the next; after
    // "x" everything left is taken.
    while (at < subtags.size() && subtags[at].size() >= shortest && (singleton == "x" || subtags[at].size() > 1)) {
      tag += (taken++ == 0 ? "-" + singleton + "-" : "-") + lower(subtags[at++]);
    }
    if (taken == 0) return std::nullopt;
  }
  return tag;
}

}  // namespace speech::whisper_backend
