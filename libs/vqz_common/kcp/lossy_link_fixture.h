#pragma once

// A simulated one-way datagram link for tests and benchmarks of the KCP engine: seeded loss,
// duplication, reordering and delay on a caller-driven clock. Header-only; no sockets.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace vqz_common::kcp {

class LossyLink {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Datagram = std::vector<std::uint8_t>;

  struct Settings {
    double loss = 0;       // share of datagrams dropped
    double duplicate = 0;  // share delivered twice
    double reorder = 0;    // share held back by `jitter`, so later ones overtake them
    std::chrono::milliseconds delay{5};
    std::chrono::milliseconds jitter{20};
    std::uint32_t seed = 1;
  };

  explicit LossyLink(Settings settings) : settings_(settings), rng_(settings.seed) {}

  void push(std::span<const std::uint8_t> datagram, TimePoint now) {
    ++sent_;
    if (chance(settings_.loss)) {
      ++dropped_;
      return;
    }
    const int copies = chance(settings_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      auto at = now + settings_.delay;
      if (chance(settings_.reorder)) at += settings_.jitter;
      in_flight_.push_back({at, Datagram(datagram.begin(), datagram.end())});
    }
  }

  // Datagrams due by `now`, in the order they arrive.
  std::vector<Datagram> pop_due(TimePoint now) {
    std::vector<Datagram> due;
    std::vector<Pending> later;
    // Stable: datagrams due at the same instant keep the order they were sent in.
    std::vector<Pending> ready;
    for (auto& p : in_flight_) (p.at <= now ? ready : later).push_back(std::move(p));
    std::stable_sort(ready.begin(), ready.end(),
                     [](const Pending& a, const Pending& b) { return a.at < b.at; });
    for (auto& p : ready) due.push_back(std::move(p.bytes));
    in_flight_ = std::move(later);
    return due;
  }

  void set_loss(double loss) { settings_.loss = loss; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Pending {
    TimePoint at;
    Datagram bytes;
  };

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  Settings settings_;
  std::mt19937 rng_;
  std::vector<Pending> in_flight_;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace vqz_common::kcp
