#include "speech_models.hpp"

#include <algorithm>

namespace speech::whisper_backend {

// English runs on tiny.en, the other languages on the multilingual base
// model: on real recorded English, tiny.en is as accurate as base in well
// under half the time, and base is the smallest model for the rest.
// The release ships each language model in an archive of its own, so that a
// host takes only the languages it offers; both hold the voice activity model.
const ModelFile kEnglishModel{"ggml-tiny.en.bin", 77704715,
                              "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f", "english"};
const ModelFile kMultilingualModel{"ggml-base.bin", 147951465,
                                   "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", "multilingual"};
const ModelFile kVoiceActivityModel{"ggml-silero-v6.2.0.bin", 885098,
                                    "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987", "english"};

namespace {

// English in the regions the platform's own recogniser offers; every other
// language Whisper's multilingual models know, in the region CLDR names most
// likely for it (none where that is the whole world). A bare language is
// taken to mean the region listed here.
std::vector<LocaleModel> makeTable() {
  std::vector<LocaleModel> table;
  for (std::string_view tag : {"en-AU", "en-CA", "en-GB", "en-IE", "en-IN", "en-NZ", "en-SG", "en-US", "en-ZA"}) {
    table.push_back({std::string(tag), "en", &kEnglishModel});
  }
  static constexpr std::pair<std::string_view, std::string_view> kMultilingual[] = {
      {"af-ZA", "af"}, {"am-ET", "am"}, {"ar-EG", "ar"}, {"as-IN", "as"}, {"az-AZ", "az"}, {"ba-RU", "ba"},
      {"be-BY", "be"}, {"bg-BG", "bg"}, {"bn-BD", "bn"}, {"bo-CN", "bo"}, {"br-FR", "br"}, {"bs-BA", "bs"},
      {"ca-ES", "ca"}, {"cs-CZ", "cs"}, {"cy-GB", "cy"}, {"da-DK", "da"}, {"de-DE", "de"}, {"el-GR", "el"},
      {"es-ES", "es"}, {"et-EE", "et"}, {"eu-ES", "eu"}, {"fa-IR", "fa"}, {"fi-FI", "fi"}, {"fo-FO", "fo"},
      {"fr-FR", "fr"}, {"gl-ES", "gl"}, {"gu-IN", "gu"}, {"ha-NG", "ha"}, {"haw-US", "haw"}, {"he-IL", "he"},
      {"hi-IN", "hi"}, {"hr-HR", "hr"}, {"ht-HT", "ht"}, {"hu-HU", "hu"}, {"hy-AM", "hy"}, {"id-ID", "id"},
      {"is-IS", "is"}, {"it-IT", "it"}, {"ja-JP", "ja"}, {"jv-ID", "jw"}, {"ka-GE", "ka"}, {"kk-KZ", "kk"},
      {"km-KH", "km"}, {"kn-IN", "kn"}, {"ko-KR", "ko"}, {"la-VA", "la"}, {"lb-LU", "lb"}, {"ln-CD", "ln"},
      {"lo-LA", "lo"}, {"lt-LT", "lt"}, {"lv-LV", "lv"}, {"mg-MG", "mg"}, {"mi-NZ", "mi"}, {"mk-MK", "mk"},
      {"ml-IN", "ml"}, {"mn-MN", "mn"}, {"mr-IN", "mr"}, {"ms-MY", "ms"}, {"mt-MT", "mt"}, {"my-MM", "my"},
      {"ne-NP", "ne"}, {"nl-NL", "nl"}, {"nn-NO", "nn"}, {"no-NO", "no"}, {"oc-FR", "oc"}, {"pa-IN", "pa"},
      {"pl-PL", "pl"}, {"ps-AF", "ps"}, {"pt-BR", "pt"}, {"ro-RO", "ro"}, {"ru-RU", "ru"}, {"sa-IN", "sa"},
      {"sd-PK", "sd"}, {"si-LK", "si"}, {"sk-SK", "sk"}, {"sl-SI", "sl"}, {"sn-ZW", "sn"}, {"so-SO", "so"},
      {"sq-AL", "sq"}, {"sr-RS", "sr"}, {"su-ID", "su"}, {"sv-SE", "sv"}, {"sw-TZ", "sw"}, {"ta-IN", "ta"},
      {"te-IN", "te"}, {"tg-TJ", "tg"}, {"th-TH", "th"}, {"tk-TM", "tk"}, {"tl-PH", "tl"}, {"tr-TR", "tr"},
      {"tt-RU", "tt"}, {"uk-UA", "uk"}, {"ur-PK", "ur"}, {"uz-UZ", "uz"}, {"vi-VN", "vi"}, {"yi", "yi"},
      {"yo-NG", "yo"}, {"zh-CN", "zh"},
  };
  for (const auto& [tag, language] : kMultilingual) table.push_back({std::string(tag), language, &kMultilingualModel});
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
  return table;
}

std::string_view languageOf(std::string_view tag) { return tag.substr(0, tag.find('-')); }

// Languages Whisper knows under another code than the one a tag uses.
std::string_view listedLanguage(std::string_view language) {
  if (language == "nb") return "no";   // Norwegian Bokmål
  if (language == "fil") return "tl";  // Filipino, standard Tagalog
  return language;
}

// The tag up to its first extension or private-use part ("-u-…", "-x-…").
std::string_view withoutExtensions(std::string_view tag) {
  for (std::size_t at = tag.find('-'); at != std::string_view::npos; at = tag.find('-', at + 1)) {
    const std::size_t next = tag.find('-', at + 1);
    if ((next == std::string_view::npos ? tag.size() : next) - at == 2) return tag.substr(0, at);
  }
  return tag;
}

}  // namespace

const std::vector<LocaleModel>& supportedLocaleModels() {
  static const std::vector<LocaleModel> table = makeTable();
  return table;
}

std::optional<LocaleModel> supportedLocaleModel(std::string_view asked) {
  const auto& table = supportedLocaleModels();
  const std::string_view tag = withoutExtensions(asked);
  std::optional<LocaleModel> sameLanguage;
  for (const auto& entry : table) {
    if (entry.tag == tag) return entry;
    if (!sameLanguage && languageOf(entry.tag) == listedLanguage(languageOf(tag))) sameLanguage = entry;
  }
  if (!sameLanguage) return std::nullopt;
  if (tag.find('-') != std::string_view::npos) return LocaleModel{std::string(tag), sameLanguage->language, sameLanguage->model};
  // A bare language means its most likely region: the one listed for it
  // (for English, of the several listed, the United States).
  const std::size_t dash = sameLanguage->tag.find('-');
  if (tag != "en" && dash == std::string::npos) return sameLanguage;
  const std::string likely = std::string(tag) + (tag == "en" ? "-US" : sameLanguage->tag.substr(dash));
  for (const auto& entry : table) {
    if (entry.tag == likely) return entry;
  }
  return LocaleModel{likely, sameLanguage->language, sameLanguage->model};
}

}  // namespace speech::whisper_backend
