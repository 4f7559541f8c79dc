#pragma once

// Sound in the end-to-end tests: private PulseAudio daemons reached by the program's users, and
// what a recording of a sink's monitor holds.

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "libs/base/process.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_daemon.h"

namespace sound_check {

// The daemon's folder and what it holds made reachable for another user of the machine (the
// daemon itself runs as root); the folders above it are the test's temporary folder, which the
// program's user reaches already.
inline void open_to_everyone(const test_support::PulseDaemon& daemon) {
  const std::filesystem::path root = daemon.runtime_dir().parent_path();
  std::vector<std::filesystem::path> paths{root};
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
    paths.push_back(e.path());
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    ::chmod(p.c_str(), (st.st_mode & 07777) | (S_ISDIR(st.st_mode) ? 0005 : 0006));
  }
}

// The cookie the daemon wrote into its HOME.
inline std::filesystem::path cookie(const test_support::PulseDaemon& daemon) {
  return std::filesystem::path(daemon.client_env().at("HOME")) / ".config" / "pulse" / "cookie";
}

// The daemon's client environment for clients with another HOME.
inline std::map<std::string, std::string> pulse_env(const test_support::PulseDaemon& daemon) {
  auto env = daemon.client_env();
  env["PULSE_COOKIE"] = cookie(daemon).string();
  env.erase("HOME");
  env.erase("XDG_CONFIG_HOME");
  return env;
}

// A sine of `hz` for `seconds` played into the daemon's sink "t" (stereo, 48 kHz); stopped with
// its player when the handle goes. None when it cannot start.
inline std::optional<test_support::ChildProcess> play_tone(const test_support::PulseDaemon& daemon,
                                                           int hz, int seconds) {
  base::ProcessOptions options;
  options.env = daemon.client_env();
  auto tone = base::spawn_process(
      {"sh", "-c",
       "sox -n -r 48000 -c 2 -b 16 -e signed -t raw - synth " + std::to_string(seconds) + " sine " +
           std::to_string(hz) +
           " vol 0.5 | pacat -d t --rate=48000 --channels=2 --format=s16le --latency-msec=20"},
      options);
  if (!tone) return std::nullopt;
  return test_support::ChildProcess(*tone, test_support::ChildProcess::kAlsoSignalChildren);
}

// What the daemon's sink "t" gives out, written to `out` as raw float32 stereo samples at 48 kHz
// until the handle goes. None when it cannot start.
inline std::optional<test_support::ChildProcess> record_monitor(
    const test_support::PulseDaemon& daemon, const std::filesystem::path& out) {
  base::ProcessOptions options;
  options.env = daemon.client_env();
  auto recorder = base::spawn_process(
      {"sh", "-c",
       "exec parec -d t.monitor --format=float32le --rate=48000 --channels=2 --raw "
       "--latency-msec=20 > " +
           out.string()},
      options);
  if (!recorder) return std::nullopt;
  return test_support::ChildProcess(*recorder);
}

// A raw recording of float32 samples, interleaved stereo, as far as it is written.
inline std::vector<float> read_stereo_samples(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / 4 / 2 * 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

// The loudest 250 ms window of `samples` (interleaved stereo at 48 kHz), none when all are
// silent.
inline std::optional<std::vector<float>> loudest_window(const std::vector<float>& samples) {
  const std::size_t window = 48000 * 2 / 4;
  std::size_t best = 0;
  double best_energy = 0;
  for (std::size_t at = 0; at + window <= samples.size(); at += window / 4) {
    double e = 0;
    for (std::size_t i = at; i < at + window; ++i) e += double(samples[i]) * samples[i];
    if (e > best_energy) best_energy = e, best = at;
  }
  if (best_energy <= 0) return std::nullopt;
  return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(best),
                            samples.begin() + static_cast<std::ptrdiff_t>(best + window));
}

// The Goertzel power of the left channel of `samples` (interleaved stereo at 48 kHz) at `hz`,
// per sample.
inline double tone_power(const std::vector<float>& samples, double hz) {
  const std::size_t n = samples.size() / 2;
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = samples[2 * i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / static_cast<double>(n ? n : 1);
}

}  // namespace sound_check
