#include "libs/vqz_common/kcp/kcp_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/random_bytes_test_support.h"
#include "libs/vqz_common/kcp/lossy_link_fixture.h"

namespace vqz_common::kcp {
namespace {

using namespace std::chrono_literals;
using ByteVector = std::vector<std::uint8_t>;

using base::testing::random_bytes;

// Two engines joined by two lossy one-way links, driven by a fake clock in 1 ms steps.
class EnginePair {
 public:
  EnginePair(const KcpConfig& config, LossyLink::Settings link)
      : a_to_b_(link), b_to_a_(with_seed(link, link.seed + 7)) {
    a = std::make_unique<KcpEngine>(kConv, config, [this](std::span<const std::uint8_t> d) {
      if (a_to_b_filter && !a_to_b_filter(d)) return;
      a_to_b_.push(d, clock.now());
      max_datagram = std::max(max_datagram, d.size());
    });
    b = std::make_unique<KcpEngine>(kConv, config, [this](std::span<const std::uint8_t> d) {
      if (b_silent) return;
      b_to_a_.push(d, clock.now());
      max_datagram = std::max(max_datagram, d.size());
    });
  }

  void step() {
    clock.advance(1ms);
    for (auto& d : a_to_b_.pop_due(clock.now())) b->input(d);
    for (auto& d : b_to_a_.pop_due(clock.now())) a->input(d);
    a->update(clock.now());
    b->update(clock.now());
  }

  // Runs until `done` holds or `limit` of fake time passed; true when done.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = clock.now() + limit;
    while (clock.now() < end) {
      if (done()) return true;
      step();
    }
    return done();
  }

  static constexpr std::uint32_t kConv = 0x11223344;
  base::FakeClock clock;
  std::unique_ptr<KcpEngine> a;
  std::unique_ptr<KcpEngine> b;
  std::function<bool(std::span<const std::uint8_t>)> a_to_b_filter;
  bool b_silent = false;
  std::size_t max_datagram = 0;

 private:
  static LossyLink::Settings with_seed(LossyLink::Settings s, std::uint32_t seed) {
    s.seed = seed;
    return s;
  }
  LossyLink a_to_b_;
  LossyLink b_to_a_;
};

// Moves `data` from `from` to `to` through the pair, writing as fast as back-pressure allows and
// reading in odd-sized chunks; returns what arrived.
ByteVector transfer(EnginePair& pair, KcpEngine& from, KcpEngine& to, const ByteVector& data,
                    std::chrono::milliseconds limit) {
  ByteVector received;
  std::size_t written = 0;
  std::array<std::uint8_t, 3001> chunk{};
  pair.run_until(
      [&] {
        written += from.send(std::span(data).subspan(written));
        while (std::size_t n = to.recv(chunk))
          received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        return received.size() >= data.size();
      },
      limit);
  return received;
}

TEST(KcpSegmentTest, HeaderIsLittleEndianAndRoundTrips) {
  SegmentHeader h{0x04030201, Command::kAck, 5,          0x0706,
                  0x0b0a0908, 0x0f0e0d0c,    0x13121110, 0x17161514};
  std::array<std::uint8_t, kHeaderSize> bytes{};
  encode_header(h, bytes.data());
  const std::array<std::uint8_t, kHeaderSize> expected = {
      0x01, 0x02, 0x03, 0x04, 82,   5,    0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
      0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(decode_header(bytes), h);
  EXPECT_EQ(datagram_conv(bytes), 0x04030201u);

  bytes[4] = 80;  // not a command
  EXPECT_FALSE(decode_header(bytes));
  EXPECT_FALSE(decode_header(std::span(bytes).first(23)));
}

struct LinkCase {
  const char* name;
  double loss;
  bool congestion_control;
};

class KcpLossyTransferTest : public testing::TestWithParam<LinkCase> {};

// Every byte arrives once and in order, in both directions at once, whatever the link does.
TEST_P(KcpLossyTransferTest, EveryByteArrivesOnceInOrder) {
  const LinkCase& c = GetParam();
  LossyLink::Settings link;
  link.loss = c.loss;
  link.duplicate = 0.02;
  link.reorder = 0.05;
  link.seed = 42;
  EnginePair pair(session_config(c.congestion_control), link);

  const ByteVector forward = random_bytes(600 * 1024, 1);
  const ByteVector backward = random_bytes(50 * 1024, 2);
  ByteVector got_forward, got_backward;
  std::size_t wf = 0, wb = 0;
  std::array<std::uint8_t, 4096> chunk{};
  const bool done = pair.run_until(
      [&] {
        wf += pair.a->send(std::span(forward).subspan(wf));
        wb += pair.b->send(std::span(backward).subspan(wb));
        while (std::size_t n = pair.b->recv(chunk))
          got_forward.insert(got_forward.end(), chunk.begin(), chunk.begin() + n);
        while (std::size_t n = pair.a->recv(chunk))
          got_backward.insert(got_backward.end(), chunk.begin(), chunk.begin() + n);
        return got_forward.size() >= forward.size() && got_backward.size() >= backward.size();
      },
      120s);
  ASSERT_TRUE(done) << "forward " << got_forward.size() << " backward " << got_backward.size();
  EXPECT_EQ(got_forward, forward);
  EXPECT_EQ(got_backward, backward);
  EXPECT_FALSE(pair.a->dead());
  EXPECT_FALSE(pair.b->dead());
  EXPECT_LE(pair.max_datagram, 1200u);
  if (c.loss > 0) {
    EXPECT_GT(pair.a->retransmissions(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, KcpLossyTransferTest,
    testing::Values(LinkCase{"clean", 0, false}, LinkCase{"loss1", 0.01, false},
                    LinkCase{"loss5", 0.05, false}, LinkCase{"loss20", 0.20, false},
                    LinkCase{"loss5_cwnd", 0.05, true}, LinkCase{"loss20_cwnd", 0.20, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader's buffer set before each batch of input (as the endpoint does while a read waits)
// takes what arrives in order; the rest goes through recv(): what comes behind a gap, and all
// until the gap is filled. With buffers smaller and larger than a segment, a clean first half and
// a lossy second one (and duplicates throughout), every byte arrives once and in order, whichever
// way it went.
TEST(KcpEngineTest, BytesDeliveredStraightIntoAReadersBufferArriveOnceInOrder) {
  for (const std::size_t target_size : {std::size_t{700}, std::size_t{3001}, std::size_t{65536}}) {
    SCOPED_TRACE(target_size);
    base::FakeClock clock;
    LossyLink::Settings settings;
    settings.duplicate = 0.02;
    settings.seed = 9;
    LossyLink there(settings);
    settings.seed = 10;
    LossyLink back(settings);
    KcpEngine a(1, session_config(false),
                [&](std::span<const std::uint8_t> d) { there.push(d, clock.now()); });
    KcpEngine b(1, session_config(false),
                [&](std::span<const std::uint8_t> d) { back.push(d, clock.now()); });
    const ByteVector data = random_bytes(300 * 1024, 11);
    ByteVector received;
    ByteVector target(target_size);
    std::array<std::uint8_t, 2000> chunk{};
    std::size_t written = 0, direct = 0;
    const auto end = clock.now() + 120s;
    while (received.size() < data.size() && clock.now() < end) {
      clock.advance(1ms);
      if (written >= data.size() / 2) there.set_loss(0.03);
      // A few segments per step, each step's flushed at once, as the endpoint does.
      written += a.send(
          std::span(data).subspan(written, std::min<std::size_t>(4000, data.size() - written)));
      a.flush_at(clock.now());
      // Only a reader with nothing left to read waits with its buffer.
      const bool waiting = !b.readable();
      if (waiting) b.set_read_target(target);
      for (auto& d : there.pop_due(clock.now())) b.input(d);
      const std::size_t n = b.take_read_target();
      EXPECT_TRUE(waiting || n == 0);
      received.insert(received.end(), target.begin(), target.begin() + n);
      direct += n;
      for (auto& d : back.pop_due(clock.now())) a.input(d);
      a.update(clock.now());
      b.update(clock.now());
      if (n == 0) {
        while (std::size_t got = b.recv(chunk))
          received.insert(received.end(), chunk.begin(), chunk.begin() + got);
      }
    }
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    EXPECT_GT(a.retransmissions(), 0u);
    if (target_size >= a.mss()) {
      EXPECT_GT(direct, data.size() / 8);
      EXPECT_LT(direct, data.size());
    } else {
      EXPECT_EQ(direct, 0u);  // a segment goes in whole or not at all
    }
  }
}

// Full segments leave as datagrams of their own, straight from where they are kept; a short one
// shares a datagram with the acks before it. Either way each datagram is headers and payloads
// back to back, as the peer parses them.
TEST(KcpEngineTest, DatagramsAreHeadersAndPayloadsBackToBack) {
  std::vector<ByteVector> sent;
  KcpEngine a(5, session_config(false),
              [&](std::span<const std::uint8_t> d) { sent.emplace_back(d.begin(), d.end()); });
  base::FakeClock clock;
  a.update(clock.now());
  const ByteVector data = random_bytes(3 * a.mss() + 10, 12);
  ASSERT_EQ(a.send(data), data.size());
  a.flush();
  ASSERT_EQ(sent.size(), 4u);
  ByteVector payloads;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto h = decode_header(sent[i]);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cmd, Command::kPush);
    EXPECT_EQ(h->conv, 5u);
    EXPECT_EQ(h->sn, i);
    ASSERT_EQ(sent[i].size(), kHeaderSize + h->len);
    payloads.insert(payloads.end(), sent[i].begin() + kHeaderSize, sent[i].end());
  }
  EXPECT_EQ(sent[0].size(), 1200u);
  EXPECT_EQ(payloads, data);

  // An ack waiting to go and a short segment share one datagram.
  sent.clear();
  std::vector<ByteVector> from_b;
  KcpEngine b(5, session_config(false),
              [&](std::span<const std::uint8_t> d) { from_b.emplace_back(d.begin(), d.end()); });
  b.update(clock.now());
  const ByteVector one = random_bytes(100, 13);
  b.send(one);
  b.flush();
  ASSERT_EQ(from_b.size(), 1u);
  ASSERT_EQ(a.input(from_b[0]), InputResult::kOk);
  const ByteVector more = random_bytes(20, 14);
  ASSERT_EQ(a.send(more), more.size());
  a.flush();
  ASSERT_EQ(sent.size(), 1u);
  const auto ack = decode_header(sent[0]);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->cmd, Command::kAck);
  const auto push = decode_header(std::span<const std::uint8_t>(sent[0]).subspan(kHeaderSize));
  ASSERT_TRUE(push);
  EXPECT_EQ(push->cmd, Command::kPush);
  ASSERT_EQ(sent[0].size(), 2 * kHeaderSize + push->len);
  EXPECT_EQ(ByteVector(sent[0].begin() + 2 * kHeaderSize, sent[0].end()), more);
}

// Full segments of consecutive numbers lie back to back where the engine keeps them, as they go
// on the wire, so a run of them reaches the socket as one piece; a resend after the time-out
// goes out from the same place with the same payload and a fresh stamp.
TEST(KcpEngineTest, FullSegmentsLieBackToBackAndAreResentFromWhereTheyLie) {
  struct Kept {
    const std::uint8_t* at;
    ByteVector bytes;
  };
  std::vector<Kept> kept;
  KcpEngine a(5, session_config(false), [](std::span<const std::uint8_t>) {});
  a.set_kept_output([&](std::span<const std::uint8_t> d) {
    kept.push_back({d.data(), {d.begin(), d.end()}});
  });
  base::FakeClock clock;
  a.update(clock.now());
  constexpr std::size_t kSegments = 100;
  const ByteVector data = random_bytes(kSegments * a.mss(), 21);
  ASSERT_EQ(a.send(data), data.size());
  a.flush();
  ASSERT_EQ(kept.size(), kSegments);
  for (std::size_t i = 0; i < kSegments; ++i) {
    const auto h = decode_header(kept[i].bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sn, i);
    EXPECT_EQ(kept[i].bytes.size(), 1200u);
    EXPECT_TRUE(std::equal(kept[i].bytes.begin() + kHeaderSize, kept[i].bytes.end(),
                           data.begin() + static_cast<std::ptrdiff_t>(i * a.mss())));
    if (i > 0) {
      EXPECT_EQ(kept[i].at, kept[i - 1].at + 1200) << i;
    }
  }

  const std::vector<Kept> first = std::move(kept);
  kept.clear();
  clock.advance(std::chrono::milliseconds(a.rto_ms() + 20));
  a.update(clock.now());
  ASSERT_EQ(kept.size(), kSegments);
  for (std::size_t i = 0; i < kSegments; ++i) {
    EXPECT_EQ(kept[i].at, first[i].at);
    const auto h = decode_header(kept[i].bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sn, i);
    EXPECT_GT(h->ts, decode_header(first[i].bytes)->ts);
    EXPECT_TRUE(std::equal(kept[i].bytes.begin() + kHeaderSize, kept[i].bytes.end(),
                           first[i].bytes.begin() + kHeaderSize));
  }
  EXPECT_EQ(a.retransmissions(), kSegments);
}

// The segments to send live in a ring a window and a queue long. With small windows it wraps
// about a hundred times while segments are lost, duplicated, reordered and acknowledged out of
// order (which leaves holes behind the oldest one in flight): every byte arrives once, in order,
// and what waits to be sent stays within the queue's bound.
TEST(KcpEngineTest, SendRingWrapsUnderLossReorderingAndOutOfOrderAcks) {
  struct Case {
    const char* name;
    std::uint32_t send_window;
    std::uint32_t max_send_queue;
    double loss;
  };
  const Case cases[] = {
      {"8 and 8, 10 % loss", 8, 8, 0.10},
      {"5 and 7, 20 % loss", 5, 7, 0.20},
      {"32 and 1, 5 % loss", 32, 1, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KcpConfig config = session_config(false);
    config.send_window = c.send_window;
    config.max_send_queue = c.max_send_queue;
    LossyLink::Settings link;
    link.loss = c.loss;
    link.duplicate = 0.05;
    link.reorder = 0.2;
    link.jitter = 7ms;
    EnginePair pair(config, link);
    const ByteVector data = random_bytes(2 << 20, 22);
    ByteVector received;
    std::size_t written = 0;
    std::size_t most_waiting = 0;
    std::array<std::uint8_t, 2000> chunk{};
    const bool done = pair.run_until(
        [&] {
          written += pair.a->send(std::span(data).subspan(written));
          most_waiting = std::max(most_waiting, pair.a->waiting_send());
          while (std::size_t n = pair.b->recv(chunk))
            received.insert(received.end(), chunk.begin(), chunk.begin() + n);
          return received.size() >= data.size();
        },
        600s);
    ASSERT_TRUE(done) << received.size();
    EXPECT_EQ(received, data);
    EXPECT_LE(most_waiting, c.max_send_queue);
    EXPECT_GT(pair.a->retransmissions(), 0u);
  }
}

TEST(KcpEngineTest, MessageModeKeepsBoundariesAcrossFragments) {
  KcpConfig config = session_config(false);
  config.stream = false;
  LossyLink::Settings link;
  link.loss = 0.05;
  link.reorder = 0.1;
  EnginePair pair(config, link);
  const std::uint32_t mss = pair.a->mss();
  const std::vector<std::size_t> sizes = {1, mss - 1, mss, mss + 1, 7 * mss + 3, 100 * mss};
  std::vector<ByteVector> messages;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    messages.push_back(random_bytes(sizes[i], static_cast<std::uint32_t>(i)));
    ASSERT_EQ(pair.a->send(messages.back()), sizes[i]);
  }
  // Too many fragments for the peer's receive window: refused whole.
  EXPECT_EQ(pair.a->send(random_bytes(300 * mss, 9)), 0u);

  std::vector<ByteVector> got;
  pair.run_until(
      [&] {
        while (auto size = pair.b->peek_size()) {
          ByteVector m(*size);
          EXPECT_EQ(pair.b->recv(m), *size);
          got.push_back(std::move(m));
        }
        return got.size() == messages.size();
      },
      30s);
  EXPECT_EQ(got, messages);
}

TEST(KcpEngineTest, StreamModeSplitsLargeWritesIntoMtuSizedDatagrams) {
  EnginePair pair(session_config(false), {});
  const ByteVector data = random_bytes(1176 * 40 + 17, 3);
  EXPECT_EQ(transfer(pair, *pair.a, *pair.b, data, 10s), data);
  EXPECT_LE(pair.max_datagram, 1200u);
  EXPECT_EQ(pair.a->mss(), 1176u);
}

// Time stamps are 32-bit milliseconds of the monotonic clock: they wrap after 49.7 days of uptime.
TEST(KcpEngineTest, TransferSurvivesTheTimeStampWrap) {
  LossyLink::Settings link;
  link.loss = 0.05;
  EnginePair pair(session_config(false), link);
  pair.clock.advance(std::chrono::milliseconds((std::int64_t{1} << 32) - 30));
  const ByteVector data = random_bytes(400 * 1024, 8);
  EXPECT_EQ(transfer(pair, *pair.a, *pair.b, data, 20s), data);
  EXPECT_FALSE(pair.a->dead());
  EXPECT_LT(pair.a->rto_ms(), 1000u);
}

// The segments of one datagram, header by header.
std::vector<SegmentHeader> segments_of(std::span<const std::uint8_t> d) {
  std::vector<SegmentHeader> out;
  while (auto h = decode_header(d)) {
    out.push_back(*h);
    if (d.size() < kHeaderSize + h->len) break;
    d = d.subspan(kHeaderSize + h->len);
  }
  return out;
}

// Of the acks one flush sends, those of segments that arrived in order are folded into the una
// but for the newest (the peer's round-trip sample); acks of segments held beyond a gap all go,
// and the sender keeps exactly the segments neither covers.
TEST(KcpEngineTest, AcksOfInOrderSegmentsFoldIntoTheUnaAndAcksBehindAGapAllGo) {
  struct Case {
    const char* name;
    std::vector<std::size_t> delivered;  // which of the six data datagrams reach the receiver
    std::uint32_t una;
    std::vector<std::uint32_t> acked;
  };
  const Case cases[] = {
      {"all in order", {0, 1, 2, 3, 4, 5}, 6, {5}},
      {"gap after two", {0, 1, 3, 5}, 2, {1, 3, 5}},
      {"nothing in order", {2, 4}, 0, {2, 4}},
      {"a duplicate of a delivered one", {0, 1, 0}, 2, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    std::vector<ByteVector> from_a, from_b;
    KcpEngine a(EnginePair::kConv, session_config(false),
                [&](std::span<const std::uint8_t> d) { from_a.emplace_back(d.begin(), d.end()); });
    KcpEngine b(EnginePair::kConv, session_config(false),
                [&](std::span<const std::uint8_t> d) { from_b.emplace_back(d.begin(), d.end()); });
    a.update(clock.now());
    b.update(clock.now());
    ASSERT_EQ(a.send(random_bytes(1176 * 6, 9)), 1176u * 6);
    a.flush();
    ASSERT_EQ(from_a.size(), 6u);
    clock.advance(3ms);
    for (std::size_t i : c.delivered) b.input(from_a[i]);
    b.flush_at(clock.now());

    std::vector<std::uint32_t> acked;
    for (const auto& d : from_b) {
      for (const auto& h : segments_of(d)) {
        EXPECT_EQ(h.una, c.una);
        if (h.cmd == Command::kAck) acked.push_back(h.sn);
      }
    }
    EXPECT_EQ(acked, c.acked);

    const auto rto_before = a.rto_ms();
    for (const auto& d : from_b) EXPECT_EQ(a.input(d), InputResult::kOk);
    std::size_t covered = c.una;
    for (auto sn : c.acked) covered += sn >= c.una ? 1 : 0;
    EXPECT_EQ(a.waiting_send(), 6 - covered);
    // The kept ack still measured the 3 ms round trip.
    EXPECT_NE(a.rto_ms(), rto_before);
  }
}

// Full segments sent from where they are kept go to the kept output, the rest to the output, in
// one order that the sequence numbers show. A gap is a missing segment with later ones held;
// in-order segments held only because the reader's queue is full are none (the receiver acks a
// gap at once per datagram, so a full queue must not look like one).
TEST(KcpEngineTest, KeptSegmentsKeepTheirOrderAndAFullQueueIsNoGap) {
  base::FakeClock clock;
  std::vector<ByteVector> from_a;
  std::vector<bool> was_kept;
  KcpEngine a(EnginePair::kConv, session_config(false), [&](std::span<const std::uint8_t> d) {
    from_a.emplace_back(d.begin(), d.end());
    was_kept.push_back(false);
  });
  a.set_kept_output([&](std::span<const std::uint8_t> d) {
    from_a.emplace_back(d.begin(), d.end());
    was_kept.push_back(true);
  });
  a.update(clock.now());
  const ByteVector data = random_bytes(1176 * 3 + 100, 3);
  ASSERT_EQ(a.send(data), data.size());
  a.flush();
  ASSERT_EQ(from_a.size(), 4u);
  EXPECT_EQ(was_kept, (std::vector<bool>{true, true, true, false}));
  std::vector<std::uint32_t> sns;
  for (const auto& d : from_a) {
    for (const auto& seg : segments_of(d)) sns.push_back(seg.sn);
  }
  EXPECT_EQ(sns, (std::vector<std::uint32_t>{0, 1, 2, 3}));

  struct Case {
    const char* name;
    std::uint32_t receive_window;
    std::vector<std::size_t> delivered;
    bool gap;
  };
  const Case cases[] = {
      {"in order", 1024, {0, 1, 2}, false},
      {"one missing", 1024, {0, 1, 3}, true},
      {"the missing one came", 1024, {0, 3, 1, 2}, false},
      {"queue full, next in order held", 2, {0, 1, 2, 3}, false},
      {"queue full, one missing beyond it", 2, {0, 1, 3}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KcpConfig config = session_config(false);
    config.receive_window = c.receive_window;
    KcpEngine b(EnginePair::kConv, config, [](std::span<const std::uint8_t>) {});
    b.update(clock.now());
    for (std::size_t i : c.delivered) EXPECT_EQ(b.input(from_a[i]), InputResult::kOk);
    EXPECT_EQ(b.receive_gap(), c.gap);
    // Whatever was held in order reaches the reader.
    ByteVector got(data.size());
    std::size_t n = 0;
    while (std::size_t m = b.recv(std::span(got).subspan(n))) n += m;
    const std::size_t in_order = c.gap ? 2 : c.delivered.size();
    EXPECT_EQ(n, std::min<std::size_t>(in_order * 1176, data.size()));
    EXPECT_TRUE(
        std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), data.begin()));
  }
}

TEST(KcpEngineTest, FastResendRecoversALostSegmentBeforeItsTimeout) {
  KcpConfig config = session_config(false);
  config.nodelay = false;  // retransmission time-out of at least 100 ms, far above the link's RTT
  EnginePair pair(config, {});
  int pushes = 0;
  pair.a_to_b_filter = [&](std::span<const std::uint8_t> d) {
    auto h = decode_header(d);
    return !(h && h->cmd == Command::kPush && ++pushes == 1);  // lose the first data datagram
  };
  // One segment per millisecond, so that later segments' acks arrive one by one.
  const ByteVector data = random_bytes(1176 * 20, 4);
  const auto start = pair.clock.now();
  ByteVector received;
  std::array<std::uint8_t, 4096> chunk{};
  std::size_t written = 0;
  ASSERT_TRUE(pair.run_until(
      [&] {
        if (written < data.size()) written += pair.a->send(std::span(data).subspan(written, 1176));
        while (std::size_t n = pair.b->recv(chunk))
          received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        return received.size() == data.size();
      },
      5s));
  EXPECT_EQ(received, data);
  EXPECT_LT(pair.clock.now() - start, 80ms);
  EXPECT_GE(pair.a->retransmissions(), 1u);
}

TEST(KcpEngineTest, SilentPeerMakesTheLinkDead) {
  struct Case {
    const char* name;
    std::uint32_t dead_link;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"by silence", 1000, 20000ms, 21s},
      {"by retransmission count", 5, 3600000ms, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KcpConfig config = session_config(false);
    config.dead_link = c.dead_link;
    config.dead_link_timeout = c.timeout;
    EnginePair pair(config, {});
    const ByteVector data = random_bytes(5000, 5);
    ASSERT_EQ(transfer(pair, *pair.a, *pair.b, data, 2s), data);
    // An idle conversation is not dead, however long it stays quiet.
    pair.run_until([] { return false; }, 60s);
    EXPECT_FALSE(pair.a->dead());

    pair.b_silent = true;
    pair.a->send(data);
    const auto start = pair.clock.now();
    EXPECT_TRUE(pair.run_until([&] { return pair.a->dead(); }, c.within));
    EXPECT_GT(pair.clock.now() - start, 100ms);
    EXPECT_FALSE(pair.b->dead());
  }
}

// A peer that vanishes while nothing is in flight is noticed within the same bound as one that
// vanishes with data waiting for its acknowledgement: dead_link_timeout after its last word.
TEST(KcpEngineTest, PeerThatVanishesWhileIdleEndsTheLinkWithinTheDeadLinkBound) {
  for (const bool data_in_flight : {false, true}) {
    SCOPED_TRACE(data_in_flight ? "data in flight" : "idle");
    const KcpConfig config = session_config(false);
    EnginePair pair(config, {});
    const ByteVector data = random_bytes(3000, 11);
    ASSERT_EQ(transfer(pair, *pair.a, *pair.b, data, 2s), data);
    pair.run_until([] { return false; }, 30s);  // idle and alive: nobody dies
    ASSERT_FALSE(pair.a->dead());
    ASSERT_FALSE(pair.b->dead());

    pair.b_silent = true;
    if (data_in_flight) pair.a->send(data);
    const auto vanished = pair.clock.now();
    ASSERT_TRUE(pair.run_until([&] { return pair.a->dead(); }, config.dead_link_timeout + 1s));
    const auto took = pair.clock.now() - vanished;
    // b last spoke at most one idle probe interval before it fell silent.
    EXPECT_GE(took, config.dead_link_timeout - config.idle_probe_interval - 10ms);
    EXPECT_LE(took, config.dead_link_timeout + 10ms);
  }
}

// The idle probes keep a living peer alive over a bad link, however long the link stays idle,
// and cost no more than a few datagrams a second.
TEST(KcpEngineTest, IdleLinkWithHeavyLossStaysAlive) {
  LossyLink::Settings link;
  link.loss = 0.3;
  link.seed = 5;
  EnginePair pair(session_config(false), link);
  std::uint64_t a_datagrams = 0;
  pair.a_to_b_filter = [&](std::span<const std::uint8_t>) {
    ++a_datagrams;
    return true;
  };
  const ByteVector data = random_bytes(3000, 12);
  ASSERT_EQ(transfer(pair, *pair.a, *pair.b, data, 10s), data);
  a_datagrams = 0;
  pair.run_until([&] { return pair.a->dead() || pair.b->dead(); }, 600s);
  EXPECT_FALSE(pair.a->dead());
  EXPECT_FALSE(pair.b->dead());
  EXPECT_LE(a_datagrams, 2u * 600);
  // The link still works afterwards.
  EXPECT_EQ(transfer(pair, *pair.b, *pair.a, data, 10s), data);
}

TEST(KcpEngineTest, FullSendQueueRefusesMoreUntilThePeerReads) {
  KcpConfig config = session_config(false);
  config.max_send_queue = 64;
  config.send_window = 32;
  config.receive_window = 32;
  EnginePair pair(config, {});
  const ByteVector data = random_bytes(1 << 20, 6);

  // The reader never reads: its window closes, the writer's queue fills, and then it takes nothing.
  std::size_t written = 0;
  pair.run_until(
      [&] {
        written += pair.a->send(std::span(data).subspan(written));
        return false;
      },
      3s);
  EXPECT_LE(pair.a->waiting_send(), 64u);
  EXPECT_LE(written, (64u + 32u) * pair.a->mss());
  EXPECT_EQ(pair.a->send(data), 0u);
  EXPECT_EQ(pair.a->send_capacity(), 0u);
  EXPECT_FALSE(pair.a->dead());

  // Once the reader reads, the window reopens at once (it tells the writer; no waiting for the
  // writer's next window probe, seconds away) and the rest flows.
  ByteVector received;
  std::array<std::uint8_t, 4096> chunk{};
  while (std::size_t n = pair.b->recv(chunk))
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  const std::size_t first_read = received.size();
  EXPECT_TRUE(pair.run_until(
      [&] {
        written += pair.a->send(std::span(data).subspan(written));
        return pair.b->readable();
      },
      100ms));
  while (std::size_t n = pair.b->recv(chunk))
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  EXPECT_GT(received.size(), first_read);
  const bool done = pair.run_until(
      [&] {
        written += pair.a->send(std::span(data).subspan(written));
        while (std::size_t n = pair.b->recv(chunk))
          received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        return received.size() == data.size();
      },
      60s);
  ASSERT_TRUE(done) << received.size();
  EXPECT_EQ(received, data);
}

TEST(KcpEngineTest, MalformedSegmentsAreRefusedWithoutHarm) {
  KcpConfig message_config = session_config(false);
  message_config.stream = false;
  EnginePair pair(message_config, {});
  const ByteVector data = random_bytes(3000, 7);
  ASSERT_EQ(pair.a->send(data), data.size());

  auto segment = [](SegmentHeader h, std::size_t payload) {
    ByteVector d(kHeaderSize + payload, 0xab);
    encode_header(h, d.data());
    return d;
  };
  const std::uint32_t conv = EnginePair::kConv;
  struct Case {
    const char* name;
    ByteVector datagram;
    InputResult expected;
  };
  ByteVector bad_command = segment({conv, Command::kPush, 0, 32, 0, 0, 0, 0}, 0);
  bad_command[4] = 99;
  const Case cases[] = {
      {"empty", {}, InputResult::kTooShort},
      {"short", ByteVector(23, 0), InputResult::kTooShort},
      {"other conversation", segment({conv + 1, Command::kPush, 0, 32, 0, 0, 0, 4}, 4),
       InputResult::kWrongConv},
      {"length past the end", segment({conv, Command::kPush, 0, 32, 0, 0, 0, 100}, 99),
       InputResult::kBadLength},
      {"length near 2^32", segment({conv, Command::kPush, 0, 32, 0, 0, 0, 0xffffffff}, 8),
       InputResult::kBadLength},
      {"unknown command", bad_command, InputResult::kBadCommand},
      {"fragment beyond the window", segment({conv, Command::kPush, 255, 32, 0, 0, 0, 1}, 1),
       InputResult::kBadFragment},
      {"ack of unsent data, far future una",
       segment({conv, Command::kAck, 0, 0xffff, 0xfffffff0, 0x7fffffff, 0x7fffffff, 0}, 0),
       InputResult::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pair.b->input(c.datagram), c.expected);
    EXPECT_EQ(pair.a->input(c.datagram), c.expected);
  }
  // Neither engine was harmed: the message still goes through whole.
  std::optional<std::size_t> size;
  ASSERT_TRUE(pair.run_until([&] { return (size = pair.b->peek_size()).has_value(); }, 5s));
  ByteVector got(*size);
  EXPECT_EQ(pair.b->recv(got), data.size());
  EXPECT_EQ(got, data);
}

std::uint32_t now_ms(const base::FakeClock& clock) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
          .count());
}

ByteVector segment_datagram(const SegmentHeader& h) {
  ByteVector d(kHeaderSize);
  encode_header(h, d.data());
  return d;
}

// The peer echoes our time stamps in its acks; one ack must not move the retransmission time-out
// far, whatever stamp it carries. The segment stays in flight (its pushes are dropped), so the
// forged ack is the only one.
TEST(KcpEngineTest, OneAckMovesTheRetransmissionTimeOutOnlyABoundedStep) {
  struct Case {
    const char* name;
    std::chrono::milliseconds held;  // how long the segment is in flight before the ack
    bool echo_first_send;            // the stamp of its first transmission, or one 56 s old
    bool acked_before;               // the ack names a segment acknowledged long ago
    std::uint32_t max_rto_factor;    // after / before
  };
  const Case cases[] = {
      {"stamp from before the segment was sent", 10ms, false, false, 1},
      {"stamp of an acknowledged segment", 10ms, false, true, 1},
      {"genuine first-send stamp after 5 s", 5000ms, true, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnginePair pair(session_config(false), {});
    const ByteVector data = random_bytes(5000, 13);
    ASSERT_EQ(transfer(pair, *pair.a, *pair.b, data, 2s), data);
    pair.run_until([] { return false; }, 100ms);
    const std::uint32_t rto_before = pair.a->rto_ms();
    ASSERT_LE(rto_before, 100u);

    std::optional<SegmentHeader> first_push;
    pair.a_to_b_filter = [&](std::span<const std::uint8_t> d) {
      auto h = decode_header(d);
      if (h && h->cmd == Command::kPush) {
        if (!first_push) first_push = h;
        return false;
      }
      return true;
    };
    pair.a->send(random_bytes(100, 14));
    pair.run_until([&] { return first_push.has_value(); }, 100ms);
    ASSERT_TRUE(first_push);
    pair.run_until([] { return false; }, c.held);

    SegmentHeader ack;
    ack.conv = EnginePair::kConv;
    ack.cmd = Command::kAck;
    ack.wnd = 1024;
    ack.sn = c.acked_before ? first_push->sn - 1 : first_push->sn;
    ack.una = c.acked_before ? first_push->sn : first_push->sn + 1;
    ack.ts = c.echo_first_send ? first_push->ts : now_ms(pair.clock) - 56000;
    EXPECT_EQ(pair.a->input(segment_datagram(ack)), InputResult::kOk);
    EXPECT_LE(pair.a->rto_ms(), c.max_rto_factor * rto_before);
  }
}

// A zero window, forged or stale, holds sending up only until the next probe's answer: the
// window is asked for after one retransmission time-out, and every time-out while it stays shut.
TEST(KcpEngineTest, ZeroWindowIsProbedAfterOneRetransmissionTimeOut) {
  EnginePair pair(session_config(false), {});
  const ByteVector data = random_bytes(5000, 15);
  ASSERT_EQ(transfer(pair, *pair.a, *pair.b, data, 2s), data);
  pair.run_until([] { return false; }, 100ms);
  const auto rto = std::chrono::milliseconds(pair.a->rto_ms());

  std::vector<std::pair<KcpEngine::TimePoint, Command>> sent;
  pair.a_to_b_filter = [&](std::span<const std::uint8_t> d) {
    if (auto h = decode_header(d)) sent.emplace_back(pair.clock.now(), h->cmd);
    return true;
  };
  SegmentHeader shut;
  shut.conv = EnginePair::kConv;
  shut.cmd = Command::kWindowTell;
  shut.wnd = 0;
  shut.una = 0;
  const auto forged_at = pair.clock.now();
  ASSERT_EQ(pair.a->input(segment_datagram(shut)), InputResult::kOk);
  ASSERT_EQ(pair.a->send(data), data.size());
  ASSERT_TRUE(transfer(pair, *pair.a, *pair.b, {}, 0ms).empty());

  ByteVector received;
  std::array<std::uint8_t, 4096> chunk{};
  ASSERT_TRUE(pair.run_until(
      [&] {
        while (std::size_t n = pair.b->recv(chunk))
          received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        return received.size() == data.size();
      },
      10s));
  EXPECT_EQ(received, data);
  auto first = [&](Command cmd) {
    for (const auto& [at, c] : sent)
      if (c == cmd) return at - forged_at;
    return std::chrono::steady_clock::duration::max();
  };
  // Probes go out with the flushes, one update interval (10 ms) apart.
  EXPECT_LE(first(Command::kWindowAsk), rto + 20ms);
  EXPECT_LE(first(Command::kPush), rto + 40ms);

  // A window that stays shut (the reader does not read) is asked for at the same pace, no slower.
  KcpConfig small = session_config(false);
  small.receive_window = 8;
  EnginePair full(small, {});
  std::vector<KcpEngine::TimePoint> asks;
  full.a_to_b_filter = [&](std::span<const std::uint8_t> d) {
    auto h = decode_header(d);
    if (h && h->cmd == Command::kWindowAsk) asks.push_back(full.clock.now());
    return true;
  };
  full.a->send(random_bytes(100 * 1176, 16));
  full.run_until([] { return false; }, 3s);
  ASSERT_GE(asks.size(), 2u);
  const auto last_gap = asks.back() - asks[asks.size() - 2];
  EXPECT_LE(last_gap, std::chrono::milliseconds(full.a->rto_ms()) + 20ms);
  EXPECT_FALSE(full.a->dead());
}

TEST(KcpEngineTest, WindowAskIsAnsweredAndProvesThePeerIsThere) {
  EnginePair pair(session_config(false), {});
  EXPECT_FALSE(pair.a->heard_from_peer());
  pair.a->ask_window();
  EXPECT_TRUE(pair.run_until([&] { return pair.a->heard_from_peer(); }, 1s));
}

}  // namespace
}  // namespace vqz_common::kcp
