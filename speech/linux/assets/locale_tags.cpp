/*
 * Normalises locale identifiers through ICU and adds a likely region to a bare language. The two
 * functions are independent and keep no state, and both return no value when ICU fails.
 */
#include "locale_tags.hpp"

#include <unicode/uloc.h>

namespace speech::linux_backend {

std::optional<std::string> canonicalTag(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 100) return std::nullopt;
  char canonical[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  uloc_canonicalize(identifier.c_str(), canonical, sizeof canonical, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  char tag[ULOC_FULLNAME_CAPACITY];
  status = U_ZERO_ERROR;
  const int32_t length = uloc_toLanguageTag(canonical, tag, sizeof tag, /*strict=*/true, &status);
  if (U_FAILURE(status) || length <= 0 || std::string_view(tag, static_cast<std::size_t>(length)) == "und") {
    return std::nullopt;
  }
  return std::string(tag, static_cast<std::size_t>(length));
}

// The language must come without a region, because the one found is appended to it: "fr" expands
// to "fr_Latn_FR", whose region "FR" gives "fr-FR".
std::optional<std::string> likelyRegionTag(std::string_view language) {
  if (language.empty() || language.size() > 8) return std::nullopt;
  // A string_view need not end in a zero, which ICU's C interface expects.
  const std::string bare(language);
  char full[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  uloc_addLikelySubtags(bare.c_str(), full, sizeof full, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  char region[ULOC_COUNTRY_CAPACITY];
  status = U_ZERO_ERROR;
  const int32_t length = uloc_getCountry(full, region, sizeof region, &status);
  if (U_FAILURE(status) || length <= 0) return std::nullopt;
  return bare + "-" + std::string(region, static_cast<std::size_t>(length));
}

}  // namespace speech::linux_backend
