/*
 * Drives streams over fake peers, without a network, and checks what senders, readers, waiters and
 * the log see when things go well or break. make_side wires one fake peer, its event handlers and
 * a stream around a shared gate and disconnected flag; Pair joins two such sides and opens both.
 * Tests then script faults or report events on the peer and run the stream's coroutines to
 * completion through block_on. Closes, permit returns and registry removals happen in the
 * background, so the tests wait or poll for them, for up to 60 seconds. The session registry and
 * the log capture are shared by the whole process.
 */
#include "libs/vqz_common/webrtc/webrtc_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <numeric>
#include <thread>

#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"
#include "libs/vqz_common/webrtc/webrtc_events.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_transport.h"

namespace vqz_common::webrtc {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using base::proto::Bytes;
using log::LogCapture;
using runtime::block_on;
using std::chrono::seconds;

// The fake's own description. Its fingerprint attribute carries algorithm and digest, so
// fingerprint lookups give "sha-256 AB:CD", while make_side passes only "AB:CD" as the session
// key.
constexpr const char* kSdp =
    "v=0\r\ns=-\r\na=fingerprint:sha-256 AB:CD\r\nm=application 9 UDP/DTLS/SCTP x\r\n";

// Holds the two ends a test works with: `peer` and `events` to report what the network would, and
// `stream` as the code under test sees it. The gate's writing ends hang on the handlers and the
// peer, so dropping parts of a Side can end the gate's writers.
struct Side {
  std::shared_ptr<FakeWebRtcPeer> peer;
  std::shared_ptr<StreamEvents> events;
  WebRtcStream stream;
};

// The gate and the disconnected flag go to both the handlers and the stream, which is how a
// reported event reaches a waiting send or read. The gate is still pending on return. The WebRTC
// I/O runtime must be available, as its executor is dereferenced unchecked.
Side make_side(bool offerer, std::uint64_t timeout_ms = 0) {
  auto executor = *webrtc_io_executor();
  auto gate = std::make_shared<ConnectionGate>();
  auto candidates = runtime::make_unbounded_channel<std::string>(executor);
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  auto events = std::make_shared<StreamEvents>(executor, gate, offerer, disconnected,
                                               std::move(candidates.sender));
  // Handlers and peer need each other: the peer takes the handlers when it is built, so the
  // handlers can learn of the peer only afterwards, through attach.
  auto peer = std::make_shared<FakeWebRtcPeer>(events, executor, kSdp);
  events->attach(peer);
  auto stream = make_webrtc_stream(peer, gate, std::move(candidates.receiver), disconnected,
                                   "AB:CD", "webrtc://", timeout_ms, false, offerer);
  return Side{peer, events, std::move(stream)};
}

// An offering and an answering side joined back to back; both channels open.
struct Pair {
  Side offer = make_side(true);
  Side answer = make_side(false);
  Pair() {
    // Linking comes before the opening, so that a send has somewhere to go as soon as the gate
    // lets it through. The answering side must also adopt the incoming channel before its own
    // opening is reported.
    offer.peer->link(answer.peer);
    answer.peer->link(offer.peer);
    offer.peer->report_open();
    EXPECT_TRUE(answer.peer->report_incoming_channel({"bootstrap", true, -1, -1}));
    answer.peer->report_open();
    // An answering stream starts at 131,072 bytes and its receive queue follows that limit. Tests
    // here send 8 MiB and read it only afterwards, which needs the raised limit both for the queue
    // and for the reassembly.
    set_webrtc_max_message_size(answer.stream, kMaxWebRtcMessage);
  }
};

Bytes pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // i * 7 alone repeats every 256 bytes; the slow i / 251 term shifts each repetition, so lost or
  // swapped blocks show up. Byte 0 is 0, while byte 256 is 1792 + 1 = 1793, which is stored as 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return Bytes::from_vector(std::move(bytes));
}

// block_on hands a coroutine's own Result back as it is, so a send's error arrives here unwrapped.
// A coroutine returning a plain value gets a Result around it, which is why some tests below
// dereference twice.
base::Result<void> send(const WebRtcStream& stream, Bytes payload) {
  return block_on(webrtc_send(stream, std::move(payload)));
}

base::Result<std::optional<Bytes>> read(const WebRtcStream& stream) {
  return block_on(read_webrtc_message(stream));
}

TEST(WebRtcStreamTest, FramesOfEverySizeCrossBothWaysInFragmentsOfSixtyThousand) {
  Pair pair;
  struct Case {
    std::size_t size;
    std::uint64_t fragments;
  };
  // A message takes its size divided by 60'000, rounded up, but at least one fragment: 60'001
  // gives 2, and 8 MiB, 8,388,608 bytes, gives 139.8 and so 140. The empty message still needs one
  // fragment to carry its header.
  const Case cases[] = {{0, 1},      {1, 1},       {59'999, 1},   {60'000, 1},
                        {60'001, 2}, {120'000, 2}, {8 << 20, 140}};
  for (const auto& c : cases) {
    for (auto* direction : {&pair.offer, &pair.answer}) {
      Side& from = *direction;
      Side& to = direction == &pair.offer ? pair.answer : pair.offer;
      // The peer's count of sends runs on over all cases, so only the difference belongs to this
      // message.
      const auto before = from.peer->sends();
      const Bytes payload = pattern(c.size);
      ASSERT_TRUE(send(from.stream, payload)) << c.size;
      EXPECT_EQ(from.peer->sends() - before, c.fragments) << c.size;
      auto got = read(to.stream);
      ASSERT_TRUE(got) << got.error().message();
      // The inner check tells an empty message from the end of the stream: for size 0 the optional
      // must hold a value of no bytes, not be nullopt.
      ASSERT_TRUE(*got) << c.size;
      EXPECT_TRUE(**got == payload) << c.size;
    }
  }
  // Header bytes included.
  EXPECT_EQ(
      pair.answer.stream.bytes_received->load(),
      std::accumulate(std::begin(cases), std::end(cases), std::uint64_t{0},
                      [](std::uint64_t sum, const Case& c) { return sum + c.size + c.fragments; }));
}

// The writer's faults and what becomes of the permit and of the peer connection.
TEST(WebRtcStreamTest, WriterFaultsGiveUpThePeerOnlyAfterAFragmentWentOut) {
  // Fault positions count sends from 0, and the 150'000-byte message goes out as sends 0, 1 and 2
  // (60'000, 60'000 and 30'000 bytes). They are optional because 0 is a real position. `closed` is
  // the expected fate of the peer connection: a failure at send 0 leaves it open, a failure at
  // send 2 closes it, and a time-out closes it even at send 0.
  struct Case {
    const char* name;
    std::uint64_t timeout_ms;
    std::optional<std::uint64_t> fail_at;
    std::optional<std::uint64_t> stall_at;
    std::string refuse_detach;
    std::string error;
    bool closed;
  };
  const Case cases[] = {
      {"first fragment fails", 0, 0, {}, "", "scripted write failure", false},
      {"first fragment fails, timed", 5000, 0, {}, "", "scripted write failure", false},
      {"third fragment fails", 0, 2, {}, "", "scripted write failure", true},
      {"third fragment fails, timed", 5000, 2, {}, "", "scripted write failure", true},
      {"detach refused", 5000, {}, {}, "no detach here", "no detach here", false},
      {"first fragment stalls", 100, {}, 0, "", kSendTimeout, true},
      {"second fragment stalls", 100, {}, 1, "", kSendTimeout, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    auto& stream = pair.offer.stream;
    // The time-out is the one setting clones do not share, so it is set through a reference to the
    // very stream that sends.
    stream.timeout_ms = c.timeout_ms;
    if (c.fail_at) pair.offer.peer->fail_send_at(*c.fail_at);
    if (c.stall_at) pair.offer.peer->stall_send_at(*c.stall_at);
    if (!c.refuse_detach.empty()) pair.offer.peer->refuse_detach(c.refuse_detach);
    auto sent = send(stream, pattern(150'000));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.error);
    if (c.closed) {
      ASSERT_TRUE(pair.offer.peer->wait_closed(seconds(60)));
      // The permit comes back only once the close has ended.
      for (int i = 0; i < 6000 && stream.send_gate->available() == 0; ++i) {
        // At most 6000 rounds of 10 ms, one minute, because the permit is returned in the
        // background shortly after wait_closed can already have succeeded.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(stream.send_gate->available(), 1u);
      // Then further sends fail as the connection is closed.
      EXPECT_FALSE(send(stream, pattern(10)));
    } else {
      // With nothing sent, the other side holds no half message, so the connection stays usable
      // and the permit is back as soon as the send returns.
      EXPECT_EQ(pair.offer.peer->closes(), 0);
      EXPECT_EQ(stream.send_gate->available(), 1u);
      pair.offer.peer->refuse_detach("");
      // Moves the scripted failure to a position no send reaches. The following message has
      // another size than the failed one, so leftover fragments would spoil the comparison.
      pair.offer.peer->fail_send_at(~0ull);
      const Bytes next = pattern(70'000);
      ASSERT_TRUE(send(stream, next));
      // Nothing of the failed message reached the other side.
      auto got = read(pair.answer.stream);
      ASSERT_TRUE(got && *got);
      EXPECT_TRUE(**got == next);
    }
  }
}

TEST(WebRtcStreamTest, TimedSendWaitsForTheConnectionThenTheGateEachWithItsOwnLimit) {
  {
    // Never opens: the permit is never taken.
    Side side = make_side(true, 50);
    auto sent = send(side.stream, pattern(10));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), kConnectTimeout);
    EXPECT_EQ(sent.error().kind(), base::ErrorKind::kTimeout);
    // The wait for the connection comes before the permit is taken, so a timed send that never
    // sees the opening does not hold up others.
    EXPECT_EQ(side.stream.send_gate->available(), 1u);
  }
  {
    // A time-out raised while the send waits is for later sends: this one keeps its 50 ms.
    Side side = make_side(true, 50);
    // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame.
    // Both lambdas are therefore named and outlive the coroutines they start; the same pattern
    // returns in later tests.
    auto raised = [&]() -> boost::asio::awaitable<base::Result<void>> {
      auto raise = [&]() -> boost::asio::awaitable<void> {
        co_await runtime::sleep_secs(0.01f);
        side.stream.timeout_ms = 60'000;
      };
      // The joined wait drops the void side, so its result is the send's alone. The change comes
      // after about 10 ms, well inside the 50 ms the send read when it started.
      co_return co_await (webrtc_send(side.stream, pattern(10)) && raise());
    };
    auto sent = block_on(raised());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), kConnectTimeout);
    EXPECT_EQ(side.stream.timeout_ms, 60'000u);
  }
  {
    // Closed before the send: the closed state, not a time-out.
    Side side = make_side(true, 5000);
    side.peer->report_state(PeerConnectionState::kClosed);
    auto sent = send(side.stream, pattern(10));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "WebRTC connection closed: closed");
  }
  {
    // Another send holds the permit.
    Pair pair;
    pair.offer.stream.timeout_ms = 50;
    // Takes the only permit and never gives it back, so the send gets past the open connection and
    // can only time out at the send gate.
    ASSERT_TRUE(pair.offer.stream.send_gate->try_acquire());
    auto sent = send(pair.offer.stream, pattern(10));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), kSendGateTimeout);
    // A send that gave up must leave the queue, or a later permit would go to a waiter that no
    // longer exists.
    EXPECT_EQ(pair.offer.stream.send_gate->waiting(), 0u);
    // Closing the semaphore fails a send with its own message instead of the time-out, even though
    // the permit is still out.
    pair.offer.stream.send_gate->close();
    sent = send(pair.offer.stream, pattern(10));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(),
              std::string("WebRTC send gate closed: ") + runtime::kSemaphoreClosed);
  }
}

TEST(WebRtcStreamTest, UntimedSendWaitsForTheOpenAndTheSecondWaitsItsTurn) {
  Pair pair;
  Side late = make_side(true, 0);
  // A second offerer feeds the same answering peer. It is linked but not yet reported open, so the
  // first send has to wait without any time-out to end it.
  late.peer->link(pair.answer.peer);
  auto both = [&]() -> boost::asio::awaitable<std::tuple<base::Result<void>, base::Result<void>>> {
    auto open_later = [&]() -> boost::asio::awaitable<base::Result<void>> {
      co_await runtime::sleep_secs(0.05f);
      late.peer->report_open();
      co_return co_await webrtc_send(late.stream, pattern(100'000));
    };
    // The tuple follows the order of the operands: element 0 is the 130'000-byte send that waited
    // for the opening, element 1 the 100'000-byte one started right after it. The reads below
    // expect the messages in that same order.
    co_return co_await (webrtc_send(late.stream, pattern(130'000)) && open_later());
  };
  auto results = block_on(both());
  ASSERT_TRUE(results);
  EXPECT_TRUE(std::get<0>(*results));
  EXPECT_TRUE(std::get<1>(*results));
  // Whole messages, never interleaved.
  auto first = read(pair.answer.stream);
  auto second = read(pair.answer.stream);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_TRUE(**first == pattern(130'000));
  EXPECT_TRUE(**second == pattern(100'000));
}

// Senders on several threads at once, each message several fragments long: the reader gets every
// message whole, never two interleaved.
TEST(WebRtcStreamTest, ConcurrentSendersOnOneStreamNeverInterleaveFragments) {
  Pair pair;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Set before the threads start, since they all read this plain field from the one stream without
  // a lock.
  pair.offer.stream.timeout_ms = 60'000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Three fragments, every byte naming its sender and message.
        std::vector<std::uint8_t> bytes(130'000, static_cast<std::uint8_t>(t * kPerThread + i));
        // Byte 0 gives up its fill value to name the sender, so the reader knows whose counter to
        // check the rest against.
        bytes[0] = static_cast<std::uint8_t>(t);
        ASSERT_TRUE(send(pair.offer.stream, Bytes::from_vector(std::move(bytes))));
      }
    });
  }
  // Counts the messages received per sender. Senders may overtake one another, but the messages of
  // one sender must arrive in the order it sent them.
  std::vector<int> next(kThreads, 0);
  for (int received = 0; received < kThreads * kPerThread; ++received) {
    auto got = read(pair.answer.stream);
    ASSERT_TRUE(got && *got) << received;
    const Bytes& message = **got;
    ASSERT_EQ(message.size(), 130'000u);
    const int sender = message[0];
    ASSERT_LT(sender, kThreads);
    // Rebuilds the sender's fill value with the same wrap to one byte: sender 3, message 10 gives
    // 610, which is stored as 98. One fragment of another message would break the run.
    const auto fill = static_cast<std::uint8_t>(sender * kPerThread + next[sender]++);
    for (std::size_t i = 1; i < message.size(); ++i) ASSERT_EQ(message[i], fill) << i;
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

TEST(WebRtcStreamTest, ReaderRefusesBrokenFragmentsAndForgetsTheMessageUnderWay) {
  // The fill value doubles as the header: byte 0 is 1, "more follows", and 60 bytes of payload
  // come after it. Ended by 40 bytes the message has exactly 100, ended by 41 it has 101; the
  // limit counts payload without headers.
  const std::vector<std::uint8_t> more60(61, 1);
  std::vector<std::uint8_t> end40(41, 2);
  end40[0] = kFragEnd;
  std::vector<std::uint8_t> end41(42, 3);
  end41[0] = kFragEnd;
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> messages;
    std::string error;  // empty: a message of `size`; "end": end of stream
    std::size_t size;
  };
  // A message of no bytes at all lacks even a header and reads as the end of the stream, also in
  // the middle of a message. A lone header 0 is instead a complete message of size 0.
  const Case cases[] = {
      {"header 2", {{2, 9, 9}}, "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE", 0},
      {"header 255 after more",
       {more60, {255}},
       "WebRTC fragment header 255 is neither FRAG_END nor FRAG_MORE",
       0},
      {"more without payload", {{1}}, kFragMoreWithoutPayload, 0},
      {"empty message", {{}}, "end", 0},
      {"empty after more", {more60, {}}, "end", 0},
      {"end alone", {{0}}, "", 0},
      {"at the limit", {more60, end40}, "", 100},
      {"over the limit", {more60, end41}, kReassembledTooLarge, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    auto& stream = pair.answer.stream;
    set_webrtc_max_message_size(stream, 100);
    // Raw bytes go straight into the receiving peer, past the writer, which would frame them
    // properly.
    for (const auto& message : c.messages) pair.answer.peer->inject(message);
    auto got = read(stream);
    if (c.error.empty()) {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->size(), c.size);
      EXPECT_EQ(pair.answer.peer->closes(), 0);
      continue;
    }
    if (c.error == "end") {
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().kind(), base::ErrorKind::kInvalidData);
    }
    // Nothing of the broken message is kept: a next read would start a new one.
    EXPECT_EQ(stream.read_state->reassembler.pending(), 0u);
    EXPECT_TRUE(pair.answer.peer->wait_closed(seconds(60)));
  }
}

TEST(WebRtcStreamTest, ReaderThatCannotDetachOrOpenClosesThePeer) {
  {
    Pair pair;
    pair.answer.peer->refuse_detach("channel not detachable");
    auto got = read(pair.answer.stream);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "channel not detachable");
    // A refused detach keeps the peer's text but counts as an I/O error, unlike the invalid-data
    // kind of a broken fragment.
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kIo);
    EXPECT_TRUE(pair.answer.peer->wait_closed(seconds(60)));
  }
  {
    // Every writing end of the gate gone while pending (the peer and its handlers dropped).
    Side side = make_side(true);
    // The handlers, the side and finally the peer are released one after another, because each can
    // keep the gate's writing ends alive. The copied stream keeps only the gate itself, still
    // pending.
    side.events.reset();
    auto peer = side.peer;
    WebRtcStream stream = side.stream;
    stream.peer_connection.reset();
    side = Side{};
    peer.reset();
    // This peer is built without handlers or gate, so the stream has a peer connection again while
    // the gate still has no writer.
    stream.peer_connection = std::make_shared<FakeWebRtcPeer>();
    auto got = block_on(wait_webrtc_open(stream));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kGateWritersGone);
  }
}

// A peer that sends much and a reader that reads nothing: the unread bytes stay bounded, and a
// clear error ends the channel.
TEST(WebRtcStreamTest, StalledReaderNeverGrowsTheReceiveQueue) {
  Pair pair;
  auto& answer = pair.answer;
  // Before login.
  set_webrtc_max_message_size(answer.stream, kWebRtcHandshakeMaxMessage);
  // The capture is shared by the process, so it is emptied first to make the counts below belong
  // to this test.
  LogCapture::get().clear();
  const Bytes chunk = pattern(8 << 20);
  // Offers 256 MiB that nobody reads. The sends still succeed: the overflow is handled on the
  // receiving side, which logs it once and not for every chunk.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(send(pair.offer.stream, chunk));
  const auto limit = receive_queue_limit_for(kWebRtcHandshakeMaxMessage);
  EXPECT_LE(answer.peer->peak_queued_bytes(), limit);
  EXPECT_LT(limit, std::uint64_t{8} << 20);
  EXPECT_TRUE(answer.peer->receive_overflowed());
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "WebRTC receive queue over"), 1u);
  // The frames that arrived exceed the handshake's limit: the reader refuses them.
  auto got = read(answer.stream);
  // Two fragments make 120'000 bytes and still fit under 131,072; the third brings 180'000 and is
  // refused, long before the 8 MiB message is complete.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kReassembledTooLarge);
}

TEST(WebRtcStreamTest, AnsweringStreamAcceptsHandshakeFramesUntilLogin) {
  Side answer = make_side(false);
  EXPECT_EQ(answer.stream.max_message_size->load(), kWebRtcHandshakeMaxMessage);
  Side offer = make_side(true);
  EXPECT_EQ(offer.stream.max_message_size->load(), kMaxWebRtcMessage);
}

TEST(WebRtcStreamTest, StateSequencesDriveTheGateAndTheDisconnectedFlag) {
  using S = PeerConnectionState;
  struct Case {
    std::vector<S> states;
    bool disconnected;
    ConnectionGate::State gate;
    std::string reason;
  };
  const Case cases[] = {
      {{S::kConnecting, S::kConnected}, false, ConnectionGate::State::kOpen, ""},
      {{S::kConnected, S::kDisconnected}, true, ConnectionGate::State::kOpen, ""},
      {{S::kConnected, S::kDisconnected, S::kConnected}, false, ConnectionGate::State::kOpen, ""},
      {{S::kConnected, S::kFailed}, false, ConnectionGate::State::kClosed, "failed"},
      {{S::kFailed, S::kClosed}, false, ConnectionGate::State::kClosed, "failed"},
      {{S::kConnected, S::kClosed}, false, ConnectionGate::State::kClosed, "closed"},
  };
  for (const auto& c : cases) {
    Side side = make_side(true);
    // The channel opens before the states are played, so the gate starts out open and only a
    // failed or closed state can change it.
    side.peer->report_open();
    for (auto state : c.states) side.peer->report_state(state);
    // The flag follows only the disconnected state: a return to connected clears it, and failed or
    // closed do not set it. A disconnected peer may recover, so its gate stays open.
    EXPECT_EQ(side.stream.disconnected->load(), c.disconnected);
    EXPECT_EQ(side.stream.gate->value().state, c.gate);
    EXPECT_EQ(side.stream.gate->value().reason, c.reason);
    // A failed peer connection is closed in the background.
    if (c.reason == "failed") {
      EXPECT_TRUE(side.peer->wait_closed(seconds(60)));
    }
  }
}

TEST(WebRtcStreamTest, FailedPeerEndsWaitersCandidatesAndRegistryEntries) {
  Side side = make_side(true);
  auto& registry = WebRtcSessionRegistry::instance();
  // The registry's lock ends with this coroutine, before the test goes on; find takes the same
  // lock later. The unnamed lambda lives until block_on has returned, which its captures need.
  block_on([&]() -> boost::asio::awaitable<void> {
    auto lock = co_await registry.mutex().lock();
    // The same stream stands under an offering and an answering key. The failure has to remove
    // both entries, so removal cannot stop at the first one it finds.
    registry.entries().insert_or_assign("offer:failing-a", side.stream);
    registry.entries().insert_or_assign("answer:failing-b", side.stream);
  }());
  LogCapture::get().clear();
  auto waiting = [&]() -> boost::asio::awaitable<base::Result<void>> {
    auto fail_soon = [&]() -> boost::asio::awaitable<base::Result<void>> {
      co_await runtime::sleep_secs(0.05f);
      side.peer->report_state(PeerConnectionState::kFailed);
      co_return base::Result<void>{};
    };
    // The gate is still pending, so the read can end only through the failure reported 50 ms
    // later. A read that succeeded is turned into an error of its own, so that the message check
    // below catches it.
    auto [read_result, failed] = co_await (read_webrtc_message(side.stream) && fail_soon());
    if (read_result) co_return base::make_error("the read went on");
    co_return std::unexpected(read_result.error());
  };
  auto read_failure = block_on(waiting());
  ASSERT_FALSE(read_failure);
  EXPECT_EQ(read_failure.error().message(), "WebRTC connection closed: failed");
  auto written = send(side.stream, pattern(5));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "WebRTC connection closed: failed");
  // The candidate flow is cut: a late candidate is dropped and the queue ends.
  side.peer->report_candidate("candidate:1 1 UDP 1 10.0.0.1 5000 typ host");
  auto next = block_on(next_local_candidate(side.stream));
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  // The entries are removed in the background, so the test polls for up to a minute until both are
  // gone.
  for (int i = 0; i < 6000; ++i) {
    auto a = block_on(registry.find("offer:failing-a"));
    auto b = block_on(registry.find("answer:failing-b"));
    if (!*a && !*b) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(*block_on(registry.find("offer:failing-a")));
  EXPECT_TRUE(side.peer->wait_closed(seconds(60)));
  const auto text = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(text, "WebRTC session removed key: offer:failing-a"), 1u);
  EXPECT_EQ(LogCapture::count(text, "WebRTC session removed key: answer:failing-b"), 1u);
  // Two registry entries but one peer connection: the closing is logged once.
  EXPECT_EQ(LogCapture::count(text, "WebRTC session closing due to failed"), 1u);
}

TEST(WebRtcStreamTest, AnsweringSideAdoptsOneReliableChannelAndRefusesTheRest) {
  Side side = make_side(false);
  LogCapture::get().clear();
  // After the label and the ordered flag come two numbers, and -1 in both means fully reliable. A
  // 0 in the first or 500 in the second is enough for a refusal, even on an ordered channel.
  EXPECT_FALSE(side.peer->report_incoming_channel({"lossy", true, 0, -1}));
  EXPECT_FALSE(side.peer->report_incoming_channel({"unordered", false, -1, -1}));
  EXPECT_FALSE(side.peer->report_incoming_channel({"aging", true, -1, 500}));
  // The refusals did not use up the acceptance.
  EXPECT_TRUE(side.peer->report_incoming_channel({"bootstrap", true, -1, -1}));
  EXPECT_FALSE(side.peer->report_incoming_channel({"second", true, -1, -1}));
  // Adopting a channel does not open the gate; a send would still wait until the channel itself
  // reports open.
  EXPECT_EQ(side.stream.gate->value().state, ConnectionGate::State::kPending);
  side.peer->report_open();
  EXPECT_EQ(side.stream.gate->value().state, ConnectionGate::State::kOpen);
  const auto text = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(text,
                              "Rejecting WebRTC data channel lossy: not ordered and fully "
                              "reliable"),
            1u);
  EXPECT_EQ(LogCapture::count(text, "Rejecting WebRTC data channel unordered"), 1u);
  EXPECT_EQ(LogCapture::count(text, "Rejecting WebRTC data channel aging"), 1u);
  EXPECT_EQ(LogCapture::count(text, "Ignoring extra WebRTC data channel second"), 1u);
  EXPECT_EQ(LogCapture::count(text, "Remote data channel bootstrap ready"), 1u);

  Side offer = make_side(true);
  LogCapture::get().clear();
  offer.peer->report_open();
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "Local data channel bootstrap open."), 1u);
}

TEST(WebRtcStreamTest, LocalCandidatesAreQueuedAsJsonUntilGatheringEnds) {
  Side side = make_side(true);
  side.peer->report_candidate("candidate:1 1 UDP 2122260223 10.0.0.1 5000 typ host");
  // The end of gathering closes the queue to later candidates, but what is already queued can
  // still be taken. The second candidate is therefore dropped, while the first is delivered before
  // the end.
  side.peer->report_gathering_complete();
  side.peer->report_candidate("candidate:2 1 UDP 2122260223 10.0.0.2 5000 typ host");
  auto first = block_on(next_local_candidate(side.stream));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first,
            R"({"candidate":"candidate:1 1 UDP 2122260223 10.0.0.1 5000 typ host","sdpMid":"",)"
            R"("sdpMLineIndex":0,"usernameFragment":null})");
  auto end = block_on(next_local_candidate(side.stream));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(WebRtcStreamTest, RelayAnswerAndConnectionLabel) {
  Side side = make_side(true);
  EXPECT_EQ(selected_pair_is_relay(side.stream), std::nullopt);
  EXPECT_STREQ(webrtc_connection_label(side.stream), "WebRTC");
  side.peer->set_selected_pair_is_relay(true);
  EXPECT_EQ(selected_pair_is_relay(side.stream), true);
  EXPECT_STREQ(webrtc_connection_label(side.stream), "WebRTC+Relay");
  side.peer->set_selected_pair_is_relay(false);
  // A relay-only stream answers true without regard to the selected pair, which has just been set
  // to say false.
  side.stream.relay_only = true;
  EXPECT_EQ(selected_pair_is_relay(side.stream), true);
}

TEST(WebRtcStreamTest, WaitConnectedTimesOutOnlyWhilePending) {
  Side side = make_side(true);
  auto waited = block_on(wait_webrtc_connected(side.stream, 30));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), kWaitConnectedTimeout);
  // A wait that timed out leaves the gate untouched, so the later opening counts for the next
  // waits. With the gate open, a bound of 0 returns at once too.
  side.peer->report_open();
  EXPECT_TRUE(block_on(wait_webrtc_connected(side.stream, 30)));
  EXPECT_TRUE(block_on(wait_webrtc_connected(side.stream, 0)));
}

TEST(WebRtcStreamTest, LocalFingerprintIsTheLocalDescriptionsAndThePeersTheRemoteOnes) {
  Side side = make_side(true);
  // The outer dereference unwraps block_on's Result; what is compared is the optional. A missing
  // description is nullopt here, while dtls_fingerprint_of reports it as an error for either side.
  EXPECT_EQ(*block_on(local_dtls_fingerprint(side.stream)), std::nullopt);
  for (bool local : {true, false}) {
    auto none = dtls_fingerprint_of(*side.peer, local);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), kDescriptionNotSet);
  }
  // Creating the offer is what gives the peer a local description, so from here on the local
  // fingerprint exists and the remote one still does not.
  ASSERT_TRUE(block_on(side.peer->create_offer()));
  EXPECT_EQ(*block_on(local_dtls_fingerprint(side.stream)), "sha-256 AB:CD");
  // The peer's is the answer's, never our own; none before an answer.
  EXPECT_EQ(*block_on(peer_dtls_fingerprint(side.stream)), std::nullopt);
  ASSERT_TRUE(
      block_on(side.peer->set_remote_answer("v=0\r\na=fingerprint:sha-256 12:34\r\nm=application 9 "
                                            "UDP/DTLS/SCTP webrtc-datachannel\r\n")));
  EXPECT_EQ(*block_on(peer_dtls_fingerprint(side.stream)), "sha-256 12:34");
  EXPECT_EQ(*block_on(local_dtls_fingerprint(side.stream)), "sha-256 AB:CD");
  // The transport gets its own clone of the stream, so its answers come from the shared peer
  // connection, not from the `side.stream` object.
  WebRtcTransport transport(side.stream);
  EXPECT_EQ(*block_on(transport.peer_dtls_fingerprint()), "sha-256 12:34");
  EXPECT_EQ(*block_on(transport.local_dtls_fingerprint()), "sha-256 AB:CD");
  // The finished key exchange is recorded where every clone sees it.
  EXPECT_FALSE(side.stream.key_exchanged->load());
  transport.key_exchange_done();
  EXPECT_TRUE(side.stream.key_exchanged->load());
}

// A session's framed stream dropped without a close: its peer connection is closed in the
// background even though a clone of the stream (the registry's) lives on.
TEST(WebRtcStreamTest, DroppingTheFramedStreamClosesThePeerThoughAClonesRemains) {
  Side side = make_side(true);
  // This clone keeps the peer connection alive, so the close seen below must be started by the
  // dropped framed stream and cannot come from the last reference going away.
  const WebRtcStream kept = side.stream;
  { auto framed = make_webrtc_framed_stream(side.stream); }
  EXPECT_TRUE(side.peer->wait_closed(seconds(60)));
  EXPECT_EQ(kept.peer_connection, side.stream.peer_connection);
}

}  // namespace
}  // namespace vqz_common::webrtc
