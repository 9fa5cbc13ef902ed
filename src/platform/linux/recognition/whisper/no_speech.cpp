#include "no_speech.h"

#include <cmath>

namespace tavrel::transcriber::linux_backend {

float softmaxAt(const float* logits, std::size_t count, std::size_t token) {
  if (token >= count) return 1.0f;
  float largest = logits[0];
  for (std::size_t i = 1; i < count; ++i) largest = std::fmax(largest, logits[i]);
  if (!std::isfinite(largest)) return 1.0f;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += std::exp(static_cast<double>(logits[i] - largest));
  const double p = std::exp(static_cast<double>(logits[token] - largest)) / sum;
  return std::isfinite(p) ? static_cast<float>(p) : 1.0f;
}

}  // namespace tavrel::transcriber::linux_backend
