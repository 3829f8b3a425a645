#pragma once

// Mono samples of a recording's rate made into what the recogniser takes:
// 16 kHz, each in [-1, 1] (a NaN as silence), a block at a time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech_framework.hpp"

namespace speech::whisper_backend {

inline constexpr int kRecogniserRate = 16000;

class ToRecogniserRate {
 public:
  // For samples at `rate`; an error (to follow "The audio file X ") when no
  // converter takes that rate.
  static Expected<std::unique_ptr<ToRecogniserRate>> make(double rate);
  ~ToRecogniserRate();
  ToRecogniserRate(const ToRecogniserRate&) = delete;
  ToRecogniserRate& operator=(const ToRecogniserRate&) = delete;

  // Appends `count` samples, converted, to `out`; `last` flushes what the
  // converter holds back.
  std::optional<FrameworkError> convert(const float* mono, std::size_t count, bool last, std::vector<float>& out);
  // The largest block that converts to no more than `samples` samples.
  std::size_t blockFor(std::size_t samples) const;
  // Forgets what it held: the same input gives the same output again.
  void reset();

 private:
  struct Converter;
  explicit ToRecogniserRate(double ratio);
  double ratio_;
  std::unique_ptr<Converter> converter_;  // none at 16 kHz
};

}  // namespace speech::whisper_backend
