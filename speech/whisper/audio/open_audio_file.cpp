/*
 * Checks that a path is a non-empty regular file, then offers it to each reader in turn until one
 * takes it. The container demuxers go first, and once one of them recognises the file, libsndfile
 * is not tried. Otherwise libsndfile comes next and the platform's decoder last. The file's first
 * bytes serve to name its format in messages and to look for unfilled WAV sizes.
 */
#include "open_audio_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "audio_file.hpp"
#include "audio_formats.hpp"
#include "packet_audio_file.hpp"
#include "platform_decoder.hpp"
#include "wav_sizes.hpp"

namespace speech::whisper_backend {

namespace {

// Enough of a file's start for its format and a WAV file's chunks up to
// its audio.
constexpr std::size_t kHeadBytes = 64 * 1024;

using Opened = Expected<std::unique_ptr<AudioFile>>;

// Turns a reader's result into the common type. The readers' errors are only the end of a
// sentence, such as "has no audio channels.", so the subject is put in front here.
template <class File>
Opened opened(Expected<std::unique_ptr<File>> file, const std::string& subject) {
  if (auto* error = std::get_if<FrameworkError>(&file)) return FrameworkError{subject + " " + error->description};
  return std::unique_ptr<AudioFile>(std::move(std::get<std::unique_ptr<File>>(file)));
}

}  // namespace

Opened openAudioFile(const std::string& path) {
  const std::string subject = "The audio file " + path;
  // Non-blocking, so that a FIFO or a device cannot hold the open up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return FrameworkError{subject + " could not be opened: " + std::strerror(errno)};
  struct stat st {};
  // The check is on the open descriptor, not the path, so it holds for the very file that is read
  // afterwards.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FrameworkError{subject + " is not a regular file."};
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return FrameworkError{subject + " could not be opened: it is empty."};

  auto source = std::make_unique<FileSource>(fd.get(), size);
  std::vector<std::uint8_t> head(std::min<std::uint64_t>(size, kHeadBytes));
  auto read = source->read(0, head);
  if (auto* error = std::get_if<FrameworkError>(&read)) return std::move(*error);
  // A read may give fewer bytes than asked for; the rest of the buffer must not be taken for file
  // content.
  head.resize(std::get<std::size_t>(read));
  const Format format = formatOf(head);
  const auto refuse = [&](const std::string& what) {
    const std::string is = what.empty() ? "it is not in a known audio format. "
                                        : "it is " + what + ", which this program does not read. ";
    return FrameworkError{subject + " could not be opened: " + is + formatsRead(platformDecoderFormats())};
  };

  for (const auto open : {openMatroska, openMp4}) {
    auto demuxed = open(*source);
    // An error from a demuxer ends the open here, whereas a null demuxer lets the loop go on to
    // the next container.
    if (auto* error = std::get_if<FrameworkError>(&demuxed)) {
      return FrameworkError{subject + " could not be opened: it is " + format.description + ", but " + error->description + "."};
    }
    auto& demuxer = std::get<std::unique_ptr<Demuxer>>(demuxed);
    if (!demuxer) continue;
    const auto& track = demuxer->track();
    if (track && track->codec != AudioCodec::Other) {
      // The descriptor moves along with the source made from it, so it stays open as long as the
      // packets are read.
      return opened(PacketAudioFile::open(std::move(fd), std::move(source), std::move(demuxer)), subject);
    }
    // AAC in MP4, say, which the platform's decoder may read.
    if (auto platform = openWithPlatformDecoder(fd, size)) return std::unique_ptr<AudioFile>(std::move(platform));
    const std::string container = demuxer->containerName();
    const std::string file = (container == "MP4" ? "an " : "a ") + container + " file";
    // For example "it is an MP4 file without audio, which this program does not read."
    return refuse(track ? file + " with " + track->codecName + " audio" : file + " without audio");
  }

  std::string why;
  auto snd = SndAudioFile::open(fd, size, unfilledWavSizes(head, size), why);
  // Both an error and a reader are final; only a null reader falls through to the platform's
  // decoder.
  if (std::holds_alternative<FrameworkError>(snd) || std::get<std::unique_ptr<SndAudioFile>>(snd)) return opened(std::move(snd), subject);
  if (auto platform = openWithPlatformDecoder(fd, size)) return std::unique_ptr<AudioFile>(std::move(platform));
  // A format that is normally read gets libsndfile's reason; others get the list of what is read.
  if (format.read) return FrameworkError{subject + " could not be opened: it is " + format.description + ", which could not be read: " + why};
  return refuse(format.description);
}

}  // namespace speech::whisper_backend
