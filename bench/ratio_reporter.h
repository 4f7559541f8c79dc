#pragma once

// A console reporter that also keeps each run's rate, so that a bench can print after its table
// how a measurement compares with its yardstick. With --benchmark_repetitions the n-th runs of
// two benchmarks make one ratio each (with --benchmark_enable_random_interleaving they ran close
// together); the median and the lowest of those ratios are what a bench quotes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct PairedRatio {
  double ratio = 0;
  double rate = 0;        // the measurement's rate in the run the ratio came from
  double bound_rate = 0;  // the yardstick's rate in the same run
};

struct PairedRatios {
  std::size_t runs = 0;
  PairedRatio median;
  PairedRatio lowest;
  PairedRatio highest;
};

// The ratios of the n-th rates of `rates` and `bounds`; nothing when no pair has a bound above 0.
inline std::optional<PairedRatios> paired_ratios(const std::vector<double>& rates,
                                                 const std::vector<double>& bounds) {
  std::vector<PairedRatio> pairs;
  for (std::size_t i = 0; i < std::min(rates.size(), bounds.size()); ++i) {
    if (bounds[i] > 0) pairs.push_back({rates[i] / bounds[i], rates[i], bounds[i]});
  }
  if (pairs.empty()) return std::nullopt;
  std::sort(pairs.begin(), pairs.end(),
            [](const PairedRatio& x, const PairedRatio& y) { return x.ratio < y.ratio; });
  return PairedRatios{pairs.size(), pairs[pairs.size() / 2], pairs.front(), pairs.back()};
}

// Prints as usual and keeps, per benchmark name, the named rate counters of every run that is
// no aggregate and did not fail ("bytes_per_second" and "items_per_second" unless told others).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<std::string> counters = {"bytes_per_second",
                                                              "items_per_second"})
      : counters_(std::move(counters)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      for (const auto& counter : counters_) {
        const auto found = run.counters.find(counter);
        if (found != run.counters.end()) {
          rates_[run.benchmark_name()].push_back(found->second.value);
        }
      }
      keep(run);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The paired ratios of benchmark `name` against benchmark `bound`; nothing when either has no
  // runs.
  std::optional<PairedRatios> ratios(const std::string& name, const std::string& bound) const {
    const auto a = rates_.find(name);
    const auto b = rates_.find(bound);
    if (a == rates_.end() || b == rates_.end()) return std::nullopt;
    return paired_ratios(a->second, b->second);
  }

  // "<name> / <bound> over N runs: median R (a of b GB/s), lowest R (a of b GB/s)", from byte
  // rates.
  void print_throughput_ratio(const std::string& name, const std::string& bound) const {
    const auto r = ratios(name, bound);
    if (!r) return;
    std::printf(
        "%s / %s over %zu runs: median %.3f (%.3f of %.3f GB/s), lowest %.3f (%.3f of %.3f GB/s)\n",
        name.c_str(), bound.c_str(), r->runs, r->median.ratio, r->median.rate / 1e9,
        r->median.bound_rate / 1e9, r->lowest.ratio, r->lowest.rate / 1e9,
        r->lowest.bound_rate / 1e9);
  }
  // "  <label>  <median> x <lowest> x": the yardstick's rate over the measurement's, that is how
  // many times longer the measurement takes.
  void print_time_ratio(const char* label, const std::string& yardstick,
                        const std::string& measured) const {
    const auto r = ratios(yardstick, measured);
    if (!r) return;
    std::printf("  %-52s %6.2f x %6.2f x\n", label, r->median.ratio, r->lowest.ratio);
  }

 protected:
  // Whatever else a bench keeps of a run (called for every run whose rates were kept).
  virtual void keep(const Run& run) { (void)run; }

 private:
  std::vector<std::string> counters_;
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace bench
