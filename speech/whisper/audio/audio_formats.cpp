/*
 * Names a file's format from its first bytes and says whether this program reads it, in words that
 * fit after "it is". formatOf tries one signature after another and returns at the first match, so
 * the order matters: exact signatures stand before looser tests, and the guess at plain text comes
 * last. A file that nothing matches gets an empty description. formatsRead gives the sentence that
 * lists what can be read instead.
 */
#include "audio_formats.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace speech::whisper_backend {

namespace {

bool startsWith(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
  // The length is checked first, so a short file is simply no match. A magic given as a literal
  // ends at its first zero byte, so one that contains a zero would be compared only up to there.
  return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// The codec of an Ogg file: its first page's first packet names it.
std::string oggCodec(std::span<const std::uint8_t> head) {
  if (head.size() < 27) return "";
  // A page header has 27 fixed bytes, the last of which counts the entries of the table that
  // follows; with one entry the packet starts at 28.
  const std::size_t packet = 27 + std::size_t{head[26]};
  if (startsWith(head, packet, "\x01vorbis")) return "Vorbis";
  if (startsWith(head, packet, "OpusHead")) return "Opus";
  // Split in two because F is a hex digit and would otherwise be read as part of the escape.
  if (startsWith(head, packet, "\x7f" "FLAC")) return "FLAC";
  if (startsWith(head, packet, "Speex")) return "Speex";
  if (startsWith(head, packet, "\x80theora")) return "Theora video";
  return "";
}

// Text rather than audio: no control characters but line ends and tabs.
bool looksLikeText(std::span<const std::uint8_t> head) {
  // Bytes from 0x80 up pass, so UTF-8 text counts as text. An empty file does not.
  const auto sample = head.first(std::min<std::size_t>(head.size(), 512));
  return !sample.empty() && std::all_of(sample.begin(), sample.end(), [](std::uint8_t c) {
           return c >= 0x20 || c == '\n' || c == '\r' || c == '\t';
         });
}

}  // namespace

Format formatOf(std::span<const std::uint8_t> head) {
  const auto read = [](std::string description) { return Format{std::move(description), true}; };
  const auto notRead = [](std::string description) { return Format{std::move(description), false}; };
  if (startsWith(head, 0, "RIFF") && startsWith(head, 8, "WAVE")) return read("a WAV file");
  if (startsWith(head, 0, "RIFF") && startsWith(head, 8, "AVI ")) return notRead("an AVI video");
  if (startsWith(head, 0, "RF64")) return read("an RF64 (large WAV) file");
  if (startsWith(head, 0, "FORM") && (startsWith(head, 8, "AIFF") || startsWith(head, 8, "AIFC"))) return read("an AIFF file");
  if (startsWith(head, 0, "fLaC")) return read("a FLAC file");
  if (startsWith(head, 0, "OggS")) {
    const std::string codec = oggCodec(head);
    if (codec.empty()) return notRead("an Ogg file");
    const std::string description = "an Ogg file with " + codec + (codec.ends_with("video") ? "" : " audio");
    return codec == "Vorbis" || codec == "Opus" ? read(description) : notRead(description);
  }
  if (startsWith(head, 0, "\x1A\x45\xDF\xA3")) return read("a WebM or Matroska file");
  // The first four bytes are the box's length and vary, so the test starts at 4. The brand at 8
  // tells QuickTime from MP4.
  if (startsWith(head, 4, "ftyp")) return startsWith(head, 8, "qt  ") ? notRead("a QuickTime movie") : read("an MP4 file");
  if (startsWith(head, 0, "caff")) return read("a CAF file");
  if (startsWith(head, 0, ".snd")) return read("an AU file");
  if (startsWith(head, 0, "#!AMR")) return notRead("an AMR file");
  if (startsWith(head, 0, "wvpk")) return notRead("a WavPack file");
  if (startsWith(head, 0, "MAC ")) return notRead("a Monkey's Audio file");
  if (startsWith(head, 0, "MThd")) return notRead("a MIDI file");
  if (startsWith(head, 0, "ID3")) return read("an MP3 file");
  // Must come before the MP3 test, which would also accept these bytes. FF F1 has both bits of
  // 0x06 clear and is AAC; FF FB has one set and goes on to MP3.
  if (head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xF0) == 0xF0 && (head[1] & 0x06) == 0) return notRead("an AAC (ADTS) file");
  if (head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return read("an MPEG audio (MP3) file");
  if (startsWith(head, 0, "%PDF")) return notRead("a PDF document");
  if (startsWith(head, 0, "\x89PNG")) return notRead("a PNG image");
  if (startsWith(head, 0, "\xFF\xD8\xFF")) return notRead("a JPEG image");
  if (startsWith(head, 0, "GIF8")) return notRead("a GIF image");
  if (startsWith(head, 0, "PK\x03\x04")) return notRead("a ZIP archive");
  // Tried after the signatures because some of them, such as %PDF and GIF8, are printable
  // themselves.
  if (looksLikeText(head)) return notRead("a text file");
  return notRead("");
}

std::string formatsRead(const std::string& platformFormats) {
  std::string sentence =
      "This program reads WAV, AIFF, FLAC, Ogg (Vorbis or Opus), MP3, WebM and Matroska (Opus or PCM), MP4 (Opus), "
      "CAF, AU and the other formats of libsndfile";
  // The phrase is expected without a full stop, which is added below.
  if (!platformFormats.empty()) sentence += ", and " + platformFormats;
  return sentence + ".";
}

}  // namespace speech::whisper_backend
