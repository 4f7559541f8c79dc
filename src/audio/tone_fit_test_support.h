#pragma once

// Test support: how well a recording holds the 1 kHz test tone.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

namespace libquorvane::audio {

// Fits a 1 kHz sine to one channel of `samples` (interleaved stereo, 48 kHz): the correlation
// of the signal with the fit and the ratio of the fit's energy to the rest, in dB.
inline std::pair<double, double> tone_fit(const std::vector<float>& samples) {
  const std::size_t n = samples.size() / 2;
  double a = 0, b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0;
    a += samples[2 * i] * std::sin(w);
    b += samples[2 * i] * std::cos(w);
  }
  a *= 2.0 / static_cast<double>(n);
  b *= 2.0 / static_cast<double>(n);
  double signal = 0, fit_energy = 0, dot = 0, noise = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0;
    const double fit = a * std::sin(w) + b * std::cos(w);
    const double x = samples[2 * i];
    signal += x * x;
    fit_energy += fit * fit;
    dot += x * fit;
    noise += (x - fit) * (x - fit);
  }
  const double correlation = dot / std::sqrt(signal * fit_energy + 1e-30);
  return {correlation, 10 * std::log10(fit_energy / (noise + 1e-30))};
}

}  // namespace libquorvane::audio
