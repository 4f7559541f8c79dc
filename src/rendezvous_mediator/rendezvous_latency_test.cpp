#include "src/rendezvous_mediator/rendezvous_latency.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace libquorvane::rendezvous_mediator {
namespace {

using namespace std::chrono_literals;

class RendezvousLatencyTest : public ::testing::Test {
 protected:
  // Sends now, answers `after` later.
  void answer_after(std::chrono::microseconds after) {
    record_.send_time = clock_.now();
    clock_.advance(after);
    record_server_answer(record_, clock_, report_);
  }

  base::FakeClock clock_;
  ServerLatency record_{.server = "rs.example:21116"};
  std::vector<std::pair<std::string, std::int64_t>> reports_;
  LatencyReporter report_ = [this](const std::string& s, std::int64_t l) {
    reports_.emplace_back(s, l);
  };
};

TEST_F(RendezvousLatencyTest, FirstSampleReportsAndSmallDriftDoesNot) {
  record_.failures = 4;
  record_.request_timeout_ms = 12000;
  answer_after(40ms);
  EXPECT_EQ(record_.smoothed_latency_us, 40000);
  EXPECT_EQ(record_.reported_latency_us, 40000);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], (std::pair<std::string, std::int64_t>{"rs.example:21116", 40000}));
  EXPECT_EQ(record_.failures, 0u);
  EXPECT_EQ(record_.request_timeout_ms, 3000u);
  EXPECT_FALSE(record_.send_time);

  answer_after(46ms);
  EXPECT_EQ(record_.smoothed_latency_us, 40199);  // 1,533 + 38,666
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(RendezvousLatencyTest, SlowAnswerIsDroppedButResetsTheConnectionState) {
  answer_after(40ms);
  record_.failures = 2;
  answer_after(1500ms);
  EXPECT_EQ(record_.smoothed_latency_us, 40000);
  EXPECT_EQ(record_.failures, 0u);
  EXPECT_EQ(record_.last_answer, clock_.now());
  EXPECT_FALSE(record_.send_time);
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(RendezvousLatencyTest, ThresholdIsAFifthAboveFifteenMilliseconds) {
  struct Case {
    std::int64_t reported;
    std::int64_t sample_us;  // chosen so the new smoothed value lands where noted
    bool expect_report;
  };
  // smoothed 20,000 -> threshold 4,000; smoothed 10,000 -> threshold 3,000.
  const Case cases[] = {
      {16000, 20000, false},  // |20,000 - 16,000| = 4,000: within
      {15999, 20000, true},   // 4,001: reported
      {7000, 10000, false},   // 3,000: within
      {6999, 10000, true},    // 3,001: reported
  };
  for (const auto& c : cases) {
    reports_.clear();
    record_.smoothed_latency_us = 0;  // so the sample becomes the smoothed value
    record_.reported_latency_us = c.reported;
    answer_after(std::chrono::microseconds(c.sample_us));
    EXPECT_EQ(reports_.size(), c.expect_report ? 1u : 0u) << c.reported;
  }
}

TEST_F(RendezvousLatencyTest, AnswerWithoutPendingSendFeedsZero) {
  answer_after(30ms);
  record_server_answer(record_, clock_, report_);
  EXPECT_EQ(record_.smoothed_latency_us, 29000);  // 0/30 + 29*30,000/30
}

}  // namespace
}  // namespace libquorvane::rendezvous_mediator
