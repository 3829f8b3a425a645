#include <gtest/gtest.h>
#include <whisper.h>

#include <algorithm>
#include <ostream>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "open_audio_file.hpp"
#include "platform.hpp"
#include "sample_source.hpp"
#include "shared_cores.hpp"
#include "speech_windows.hpp"
#include "thread_budget.hpp"
#include "voice_activity.hpp"

namespace speech::whisper_backend {

void PrintTo(const Span& span, std::ostream* out) { *out << "[" << span.begin << ", " << span.end << ")"; }

namespace {

TEST(ThreadBudget, AffinityAndQuotaBound) {
  EXPECT_EQ(quotaOfCpuMax("max 100000\n"), std::nullopt);
  EXPECT_EQ(quotaOfCpuMax("150000 100000\n"), 1.5);
  EXPECT_EQ(quotaOfCpuMax("garbage"), std::nullopt);
  EXPECT_EQ(quotaOfCfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(quotaOfCfs("200000\n", "100000\n"), 2.0);
  EXPECT_EQ(quotaOfCfs("", ""), std::nullopt);

  struct Case {
    int cpus;
    std::optional<double> quota;
    int threads;
  };
  for (const Case& c : std::initializer_list<Case>{
           {1, std::nullopt, 1},
           {4, std::nullopt, 4},
           {64, std::nullopt, kMaxRecogniserThreads},
           {8, 2.0, 2},
           {8, 1.5, 2},  // part of a second CPU still runs a thread
           {8, 0.2, 1},
           {2, 6.0, 2},
           {0, std::nullopt, 1},
       }) {
    EXPECT_EQ(threadBudget(c.cpus, c.quota), c.threads) << c.cpus << " cpus";
  }
}

TEST(ThreadBudget, ThisProcessGetsAtLeastOneThread) {
  const int threads = recogniserThreads();
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, kMaxRecogniserThreads);
}

TEST(ThreadBudget, TheDecoderNarrowsOnlyWhileOthersReadyToRunOutnumberTheCpus) {
  struct Case {
    int share, cpus;
    std::optional<int> others;
    int encoder, decoder;
  } cases[] = {
      {8, 8, 0, 8, 8},   {8, 8, 8, 8, 8},  {8, 8, 9, 8, 2}, {8, 8, 16, 8, 2},
      {1, 8, 16, 1, 1},  {4, 8, std::nullopt, 4, 4},  // unknown load: the whole share
  };
  for (const Case& c : cases) {
    const auto threads = windowThreads(c.share, c.cpus, c.others);
    EXPECT_EQ(threads.encoder, c.encoder) << c.share << " " << c.others.value_or(-1);
    EXPECT_EQ(threads.decoder, c.decoder) << c.share << " " << c.others.value_or(-1);
  }
}

TEST(ThreadBudget, OthersReadyToRunAreCounted) {
  const auto before = othersRunnable();
  ASSERT_TRUE(before.has_value());
  std::vector<std::jthread> spinning;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 3; ++i) spinning.emplace_back([&] { while (!stop) {} });
  // This process's spinning threads count as others here: the caller alone is left out.
  int seen = 0;
  for (int tries = 0; tries < 50 && seen < 3; ++tries) seen = std::max(seen, othersRunnable().value_or(0));
  stop = true;
  EXPECT_GE(seen, 3);
}

TEST(SharedCores, TranscriptionsAtOnceShareTheBudget) {
  char pattern[] = "/tmp/shared-cores-test-XXXXXX";
  const std::filesystem::path folder = mkdtemp(pattern);
  {
    const SharedCores first(folder);
    EXPECT_EQ(first.running(), 1);
    EXPECT_EQ(first.threads(8), 8);
    {
      const SharedCores second(folder);
      const SharedCores third(folder);
      EXPECT_EQ(first.running(), 3);
      EXPECT_EQ(third.running(), 3);
      EXPECT_EQ(second.threads(8), 2);
      EXPECT_EQ(second.threads(2), 1);
    }
    // The others' slots went with them.
    EXPECT_EQ(first.running(), 1);
  }
  // Without a usable folder a transcription counts itself alone.
  EXPECT_EQ(SharedCores(folder / "missing").running(), 1);
  std::filesystem::remove_all(folder);
}

std::vector<Span> spansOf(const std::vector<Placed>& window) {
  std::vector<Span> out;
  for (const Placed& p : window) out.push_back(p.span);
  return out;
}

TEST(WindowPlanner, PacksInOrderWithRoomAndCutsLongStretches) {
  // Fill 100, gap 10.
  WindowPlanner planner({{0, 40}, {50, 95}, {200, 230}, {300, 550}}, 100, 10);
  auto window = planner.next();
  EXPECT_EQ(window, (std::vector<Placed>{{{0, 40}, 0, false, false}, {{50, 95}, 50, false, false}}));
  EXPECT_EQ(planner.settle(window, {{0, 40}, {50, 95}}), (WindowPlanner::Settled{2, 2}));
  // 30 + 10 + 100 > 100: the piece of the long stretch opens a window.
  EXPECT_EQ(spansOf(planner.next()), (std::vector<Span>{{200, 230}}));
  EXPECT_EQ(spansOf(planner.next()), (std::vector<Span>{{300, 400}}));
  EXPECT_EQ(spansOf(planner.next()), (std::vector<Span>{{400, 500}}));
  EXPECT_EQ(spansOf(planner.next()), (std::vector<Span>{{500, 550}}));
  EXPECT_TRUE(planner.next().empty());
}

TEST(WindowPlanner, ASkippedStretchComesBackFirstWithWhatFollowedItOnce) {
  WindowPlanner planner({{0, 20}, {30, 50}, {60, 80}, {90, 100}}, 70, 5);
  const auto first = planner.next();
  ASSERT_EQ(spansOf(first), (std::vector<Span>{{0, 20}, {30, 50}, {60, 80}}));
  // Text was heard for the first and the last stretch, not for the middle
  // one: the middle one and the last go back, in order, and the last one's
  // text comes again with it.
  EXPECT_EQ(planner.settle(first, {{0, 20}, {50, 70}}), (WindowPlanner::Settled{1, 1}));
  const auto second = planner.next();
  EXPECT_EQ(second, (std::vector<Placed>{{{30, 50}, 0, true, true}, {{60, 80}, 25, true, false}, {{90, 100}, 50, false, false}}));
  // Skipped again: a stretch gets two tries, then it counts as done (it was
  // no speech the recogniser could make out).
  EXPECT_EQ(planner.settle(second, {{25, 45}}), (WindowPlanner::Settled{2, 1}));
  const auto third = planner.next();
  EXPECT_EQ(third, (std::vector<Placed>{{{90, 100}, 0, true, true}}));
  EXPECT_EQ(planner.settle(third, {}), (WindowPlanner::Settled{1, 0}));
  EXPECT_TRUE(planner.next().empty());
}

TEST(WindowPlanner, TextThatRanIntoASkippedStretchComesAgainWithAllItHeld) {
  WindowPlanner planner({{0, 40}, {50, 250}}, 1000, 10);
  const auto window = planner.next();
  // One segment heard the first stretch and ran on into the second, which
  // it covers too little: both go back, or the first one's words are lost.
  EXPECT_EQ(planner.settle(window, {{0, 140}}), (WindowPlanner::Settled{0, 0}));
  EXPECT_EQ(planner.next(), (std::vector<Placed>{{{0, 40}, 0, true, false}, {{50, 250}, 50, true, true}}));
  // The recogniser's last segment may end well past a short window.
  WindowPlanner single({{0, 40}}, 1000, 10);
  EXPECT_EQ(single.settle(single.next(), {{0, 400}}), (WindowPlanner::Settled{1, 1}));
}

TEST(WindowPlanner, CoverageIsHalfTheStretchOrASecond) {
  EXPECT_TRUE(covered({0, 100}, {{0, 50}}, 1000));
  EXPECT_FALSE(covered({0, 100}, {{0, 49}}, 1000));
  EXPECT_TRUE(covered({0, 100}, {{0, 30}, {70, 90}}, 1000));
  EXPECT_TRUE(covered({0, 10000}, {{9000, 20000}}, 1000));
  EXPECT_FALSE(covered({0, 100}, {{100, 200}}, 1000));
  EXPECT_FALSE(covered({0, 100}, {}, 1000));
}

std::vector<float> decodeAll(DecodedAudioFile& file) {
  std::vector<float> samples;
  for (;;) {
    auto more = file.decode(samples);
    if (!std::get<bool>(more)) return samples;
  }
}

// A real recording with pauses: a public speech, then read prose, then the
// speech again, at 16 kHz.
std::vector<float> realSpeech() {
  std::vector<float> samples;
  for (const char* path : {VELLANE_TEST_SPEECH,
                           "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
                           VELLANE_TEST_SPEECH}) {
    auto opened = openAudioFile(path);
    auto& file = static_cast<DecodedAudioFile&>(*std::get<std::unique_ptr<AudioFile>>(opened));
    const auto part = decodeAll(file);
    samples.insert(samples.end(), part.begin(), part.end());
  }
  return samples;
}

struct VadDeleter {
  void operator()(whisper_vad_context* ctx) const { whisper_vad_free(ctx); }
};

TEST(VoiceActivity, StreamedDetectionIsWhisperCppsOwnOnTheWholeRecording) {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  const std::string model = std::string(VELLANE_TEST_MODELS) + "/ggml-silero-v6.2.0.bin";
  const std::vector<float> samples = realSpeech();

  // whisper.cpp's whole-recording path.
  whisper_vad_context_params contextParams = whisper_vad_default_context_params();
  contextParams.n_threads = 1;
  std::unique_ptr<whisper_vad_context, VadDeleter> whole(whisper_vad_init_from_file_with_params(model.c_str(), contextParams));
  ASSERT_TRUE(whole);
  ASSERT_TRUE(whisper_vad_detect_speech(whole.get(), samples.data(), static_cast<int>(samples.size())));
  const std::vector<float> wholeProbs(whisper_vad_probs(whole.get()), whisper_vad_probs(whole.get()) + whisper_vad_n_probs(whole.get()));

  // Ours, fed in blocks of awkward sizes.
  const auto streamed = VoiceActivity::load(model);
  ASSERT_TRUE(streamed);
  for (std::size_t at = 0, block = 1; at < samples.size(); at += block, block = block * 7 % 40000 + 1) {
    ASSERT_TRUE(streamed->feed(samples.data() + at, std::min(block, samples.size() - at)));
  }
  ASSERT_TRUE(streamed->finish());
  EXPECT_EQ(streamed->probabilities(), wholeProbs);
  EXPECT_EQ(streamed->samples(), samples.size());

  for (float maxSpeech : {1e9f, 24.0f, 3.0f}) {
    whisper_vad_params params = whisper_vad_default_params();
    params.speech_pad_ms = 200;
    params.max_speech_duration_s = maxSpeech;
    whisper_vad_segments* segments = whisper_vad_segments_from_probs(whole.get(), params);
    ASSERT_NE(segments, nullptr);
    std::vector<Span> expected;
    for (int i = 0; i < whisper_vad_segments_n_segments(segments); ++i) {
      const auto at = [&](float cs) {
        return std::min(samples.size(), static_cast<std::size_t>(std::max(0.0f, cs) * 16000 / 100.0f + 0.5f));
      };
      expected.push_back({at(whisper_vad_segments_get_segment_t0(segments, i)), at(whisper_vad_segments_get_segment_t1(segments, i))});
    }
    whisper_vad_free_segments(segments);

    SpeechSettings settings;
    settings.padMs = 200;
    settings.maxSpeechSeconds = maxSpeech;
    const auto spans = speechSpans(streamed->probabilities(), samples.size(), settings);
    EXPECT_EQ(spans, expected) << maxSpeech;
    EXPECT_GE(spans.size(), 3u);  // the pauses of real speech
  }
}

TEST(VoiceActivity, StretchesSettledAsTheAudioComesAreThoseOfTheWholeRecording) {
  // A listener takes each stretch once it has settled and starts the
  // detection afresh where it falls idle after them; what it takes, window
  // by window, is what the whole recording's detection finds, and a stretch
  // once settled is never seen otherwise.
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  const auto vad = VoiceActivity::load(std::string(VELLANE_TEST_MODELS) + "/ggml-silero-v6.2.0.bin");
  ASSERT_TRUE(vad);
  const std::vector<float> samples = realSpeech();
  ASSERT_TRUE(vad->feed(samples.data(), samples.size()));
  ASSERT_TRUE(vad->finish());
  const std::vector<float>& probs = vad->probabilities();

  for (float maxSpeech : {24.0f, 3.0f}) {
    SpeechSettings settings;
    settings.padMs = 200;
    settings.maxSpeechSeconds = maxSpeech;
    std::vector<Span> taken;
    std::size_t through = 0;  // stretches beginning before this are taken
    std::size_t regionStart = 0;
    int restarts = 0;
    for (std::size_t windows = 1; windows <= probs.size(); ++windows) {
      const bool last = windows == probs.size();
      const std::size_t heard = last ? samples.size() : windows * kVadWindow;
      const std::size_t first = regionStart / kVadWindow;
      const SpeechSoFar found = speechSoFar(std::span(probs).subspan(first, windows - first), regionStart, heard, settings);
      for (std::size_t i = 0; i < found.spans.size(); ++i) {
        const Span& span = found.spans[i];
        if (span.begin < through) {
          EXPECT_NE(std::find(taken.begin(), taken.end(), span), taken.end()) << "a settled stretch changed at " << heard << ": " << ::testing::PrintToString(span) << " " << ::testing::PrintToString(taken);
        } else if (i < found.settled || last) {
          taken.push_back(span);
          through = span.end;
        }
      }
      if (found.restartAt && *found.restartAt > regionStart && (found.spans.empty() || found.spans.back().begin < through)) {
        regionStart = *found.restartAt;
        ++restarts;
      }
    }
    EXPECT_EQ(taken, speechSpans(probs, samples.size(), settings)) << maxSpeech;
    EXPECT_GE(restarts, 2);  // the detection did start afresh in the pauses
  }
}

}  // namespace
}  // namespace speech::whisper_backend
