#include "libs/vqz_common/transport/framed_stream.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/stream_soak_test_support.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "libs/vqz_common/transport/tls_test_support.h"

namespace vqz_common::transport {
namespace {

namespace asio = boost::asio;
using transport::Key;
using transport::testing::finish;
using transport::testing::run;
using transport::testing::tcp_pair;
using ByteVector = std::vector<std::uint8_t>;

class FramedStreamTest : public ::testing::Test {
 protected:
  FramedStreamTest() {
    auto pair = tcp_pair(ctx_);
    raw_peer_ = std::move(pair.server);
    const auto local = pair.client.local_endpoint();
    stream_ = make_tcp_framed_stream(AnyStream(std::move(pair.client)), local);
  }

  // Turns the raw peer socket into a second framed stream (for two-sided tests).
  FramedStream peer_stream() {
    const auto local = raw_peer_.local_endpoint();
    return make_tcp_framed_stream(AnyStream(std::move(raw_peer_)), local);
  }

  void peer_write(const ByteVector& bytes) { asio::write(raw_peer_, asio::buffer(bytes)); }

  base::Result<std::optional<base::proto::Bytes>> next() { return run(ctx_, stream_.next()); }
  base::Result<std::optional<base::proto::Bytes>> recv_timeout(std::uint64_t ms) {
    return run(ctx_, stream_.recv_timeout(ms));
  }

  asio::io_context ctx_;
  asio::ip::tcp::socket raw_peer_{ctx_};
  FramedStream stream_;
};

Key test_key() {
  Key k;
  k.fill(0x42);
  return k;
}

TEST_F(FramedStreamTest, RoundTripOfMixedSizesInOrder) {
  auto peer = peer_stream();
  const std::vector<ByteVector> payloads = {
      {}, ByteVector(1, 1), ByteVector(63, 2), ByteVector(70000, 3), ByteVector(3 << 20, 4)};
  auto sender = [&]() -> asio::awaitable<bool> {
    for (const auto& p : payloads) {
      if (!co_await peer.send(p)) co_return false;
    }
    co_return true;
  };
  auto future = asio::co_spawn(ctx_, sender(), asio::use_future);
  for (const auto& p : payloads) {
    auto got = next();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->to_vector(), p);
  }
  EXPECT_TRUE(finish(ctx_, future));
  EXPECT_EQ(stream_.kind(), TransportKind::kTcp);
  EXPECT_EQ(stream_.local_addr().address().to_string(), "127.0.0.1");
}

TEST_F(FramedStreamTest, PeerCloseBetweenFramesEndsAndInsideFrameFails) {
  peer_write({0x08, 'a', 'b'});  // one complete 2-byte frame
  auto first = next();
  ASSERT_TRUE(first && *first);
  raw_peer_.close();
  auto end = next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  auto pair = tcp_pair(ctx_);
  auto cut = make_tcp_framed_stream(AnyStream(std::move(pair.client)), {});
  asio::write(pair.server, asio::buffer(ByteVector{0x28, 1, 2, 3}));  // 10 announced, 3 sent
  pair.server.close();
  auto failed = run(ctx_, cut.next());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bytes remaining on stream");
  auto after = run(ctx_, cut.next());
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST_F(FramedStreamTest, ReceiveTimeoutReturnsBufferedAndKeepsPartialFrame) {
  peer_write({0x04, 'x', 0x04, 'y'});
  auto first = next();  // reads both frames, returns one
  ASSERT_TRUE(first && *first);
  auto buffered = recv_timeout(0);
  ASSERT_TRUE(buffered && *buffered);
  EXPECT_EQ((*buffered)->to_vector(), ByteVector{'y'});

  auto nothing = recv_timeout(0);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // Half a frame, a time-out, then the rest: the frame arrives whole.
  peer_write({0x14, 1, 2});
  auto timed_out = recv_timeout(30);
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(*timed_out);
  peer_write({3, 4, 5});
  auto whole = recv_timeout(2000);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->to_vector(), (ByteVector{1, 2, 3, 4, 5}));
}

TEST_F(FramedStreamTest, SealedTrafficAndShortFramesUnderKey) {
  auto peer = peer_stream();
  stream_.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  peer.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());

  ASSERT_TRUE(run(ctx_, peer.send(ByteVector{1, 2, 3})));
  // Once keys are set, send_bytes seals too.
  ASSERT_TRUE(run(ctx_, peer.send_bytes(ByteVector{4, 5})));
  auto a = next();
  auto b = next();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->to_vector(), (ByteVector{1, 2, 3}));
  EXPECT_EQ((*b)->to_vector(), (ByteVector{4, 5}));
  EXPECT_EQ(stream_.encryption()->receive_sequence(), 2u);

  // A peer in raw mode: its 0- and 1-byte frames are never handed on as data, and the next
  // sealed frame still opens with the next sequence number.
  peer.set_raw();
  ASSERT_TRUE(run(ctx_, peer.send_bytes(ByteVector{7})));
  ASSERT_TRUE(run(ctx_, peer.send_bytes(ByteVector{})));
  peer.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  auto* enc = peer.encryption();
  for (int i = 0; i < 2; ++i) (void)enc->seal_payload(ByteVector{});  // catch up to sequence 2
  ASSERT_TRUE(run(ctx_, peer.send(ByteVector{9})));
  auto c = next();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->to_vector(), ByteVector{9});

  // Unsealed bytes longer than 1 do not open.
  peer.set_raw();
  ASSERT_TRUE(run(ctx_, peer.send_bytes(ByteVector(20, 1))));
  auto bad = next();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "decryption error");
}

TEST_F(FramedStreamTest, SerializerErrorSendsNothing) {
  auto peer = peer_stream();
  base::Result<ByteVector> failed = base::make_error("serializer failed");
  auto r = run(ctx_, stream_.send(std::move(failed)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "serializer failed");
  base::Result<ByteVector> serialized = ByteVector{8};
  ASSERT_TRUE(run(ctx_, stream_.send(std::move(serialized))));
  auto first = run(ctx_, peer.next());  // the first frame the peer sees is the good one
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->to_vector(), ByteVector{8});
}

TEST_F(FramedStreamTest, UnframeablePayloadUsesNoSequenceNumber) {
  stream_.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  // Sealed it would pass the codec's limit; the size alone decides, the bytes are never read.
  std::uint8_t byte = 0;
  std::span<const std::uint8_t> huge(&byte, transport::BytesCodec::kMaxEncodable - 8);
  auto r = run(ctx_, stream_.send(huge));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Overflow");
  EXPECT_EQ(stream_.encryption()->send_sequence(), 0u);
}

TEST_F(FramedStreamTest, AlteredFrameFailsAloneAndGarbageDesyncs) {
  stream_.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  auto sender = SessionEncryption::shared_key(test_key());
  transport::FrameBuffer wire;
  transport::BytesCodec codec;
  auto first = sender.seal_payload(ByteVector{1});
  first[3] ^= 0x80;
  ASSERT_TRUE(codec.encode_frame(first, wire));
  ASSERT_TRUE(codec.encode_frame(sender.seal_payload(ByteVector{2}), wire));
  // A frame that was never sealed uses up a receive number too, so every frame after it fails.
  ASSERT_TRUE(codec.encode_frame(ByteVector(20, 0), wire));
  ASSERT_TRUE(codec.encode_frame(sender.seal_payload(ByteVector{3}), wire));
  peer_write(ByteVector(wire.data(), wire.data() + wire.size()));
  auto altered = next();
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message(), "decryption error");
  // The altered frame used its number on both sides: the next sealed frame opens.
  auto second = next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->to_vector(), ByteVector{2});
  for (int i = 0; i < 2; ++i) {
    auto r = next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "decryption error");
  }
}

// Large frames that are read ahead are opened two at a time. Whatever the pairs, every frame
// comes out as one open after the other would give it: in order, an altered frame failing alone
// (also as the second of a pair), short and unsealed frames as before, and the end after the last.
TEST_F(FramedStreamTest, LargeFramesOpenedTwoAtATimeComeOutAsOneByOne) {
  stream_.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  auto sender = SessionEncryption::shared_key(test_key());
  struct Frame {
    std::size_t size;
    bool altered;
  };
  const Frame frames[] = {{70000, false},  {200000, false}, {65536, true},  {131072, false},
                          {100, false},    {90000, false},  {90000, false}, {80000, true},
                          {150000, false}, {1, false},      {65519, false}, {65520, false},
                          {120000, true},  {120000, true},  {66000, false}, {300000, false}};
  transport::FrameBuffer wire;
  transport::BytesCodec codec;
  std::vector<std::optional<ByteVector>> expected;  // std::nullopt: "decryption error"
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    const auto& f = frames[i];
    ByteVector plain(f.size, static_cast<std::uint8_t>(i + 1));
    plain[0] = static_cast<std::uint8_t>(i);
    if (f.size == 1) {
      // Unsealed and too short to be sealed: skipped, no number used on either side.
      ASSERT_TRUE(codec.encode_frame(plain, wire));
      continue;
    }
    auto sealed = sender.seal_payload(plain);
    if (f.altered) sealed[sealed.size() - 1] ^= 0x01;
    ASSERT_TRUE(codec.encode_frame(sealed, wire));
    expected.push_back(f.altered ? std::nullopt : std::optional<ByteVector>(plain));
  }
  const ByteVector bytes(wire.data(), wire.data() + wire.size());
  std::thread writer([&] {
    asio::write(raw_peer_, asio::buffer(bytes));
    raw_peer_.shutdown(asio::ip::tcp::socket::shutdown_send);
  });
  // The reader is given a moment to read ahead, so most large frames find a successor.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = i % 3 == 2 ? recv_timeout(5000) : next();
    if (!expected[i]) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "decryption error");
      continue;
    }
    ASSERT_TRUE(got && *got) << (got ? "end" : got.error().message());
    EXPECT_EQ((*got)->to_vector(), *expected[i]);
  }
  auto end = next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_EQ(stream_.encryption()->receive_sequence(), expected.size());
  writer.join();
}

// send_beside() runs its work exactly once before it returns, beside the sealing of a large
// sealed frame (on another thread when a helper takes it in time), and the frame arrives as
// send() would have sent it.
TEST_F(FramedStreamTest, SendBesideRunsItsWorkOnceWhateverTheFrame) {
  auto peer = peer_stream();
  struct Case {
    const char* name;
    bool keys;
    std::size_t size;
    bool other_thread;
  };
  const Case cases[] = {
      {"no keys", false, 200000, false},
      {"small sealed frame", true, 100, false},
      {"just below the size", true, TcpFramedStream::kSealBesideFrame - 17, false},
      {"large sealed frame", true, 200000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keys && !stream_.encryption()) {
      stream_.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
      peer.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
    }
    const ByteVector payload(c.size, 0x5C);
    // Work a helper has not begun when the sealing ends runs here instead, so a large frame's
    // work goes elsewhere only when the helper finds a core in time (on a loaded machine it may
    // not for many sends in a row: the sends go on until one did), and a small frame's never.
    int elsewhere = 0;
    for (int attempt = 0; attempt < (c.other_thread ? 2000 : 1) && elsewhere == 0; ++attempt) {
      int runs = 0;
      std::thread::id where;
      auto sent = run(ctx_, stream_.send_beside(payload, [&] {
        ++runs;
        where = std::this_thread::get_id();
      }));
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(runs, 1);
      if (where != std::this_thread::get_id()) ++elsewhere;
      auto got = run(ctx_, peer.next());
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->to_vector(), payload);
    }
    EXPECT_EQ(elsewhere > 0, c.other_thread);
  }
  // A send that fails still runs the work once.
  peer.close();
  stream_.close();
  int runs = 0;
  auto failed = run(ctx_, stream_.send_beside(ByteVector(200000, 1), [&] { ++runs; }));
  EXPECT_FALSE(failed);
  EXPECT_EQ(runs, 1);
}

TEST_F(FramedStreamTest, SendTimeoutKeepsUnwrittenBytesForTheNextSend) {
  stream_.set_send_timeout(50);
  // More than the kernel buffers of both ends hold.
  const ByteVector big(32 << 20, 0x33);
  // The peer reads nothing, so the socket buffers fill and the send times out.
  auto r = run(ctx_, stream_.send(big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deadline has elapsed");

  // Now drain on the peer side: the half-sent frame completes before the next one.
  auto peer = peer_stream();
  stream_.set_send_timeout(0);
  const ByteVector five = {5};
  auto sender = [&]() -> asio::awaitable<bool> { co_return bool(co_await stream_.send(five)); };
  auto sent = asio::co_spawn(ctx_, sender(), asio::use_future);
  auto first = run(ctx_, peer.next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), big.size());
  auto second = run(ctx_, peer.next());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->to_vector(), ByteVector{5});
  EXPECT_TRUE(finish(ctx_, sent));
}

TEST_F(FramedStreamTest, TooBigPacketThenEnd) {
  stream_.get_if<TcpFramedStream>()->connection().codec().set_max_payload_length(4);
  peer_write({0x14, 1, 2, 3, 4, 5});
  auto r = next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Too big packet");
  auto end = next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Sealed payloads whose sealed length falls on each side of the frame header sizes, sealed into
// the output buffer and opened where they were received; a large sealed send whose write is cut
// off by its time-out reports it at the next flush and keeps the rest of its frame (and its
// sequence number) for the next send.
TEST_F(FramedStreamTest, SealedFramesAcrossHeaderSizesAndAfterACutSend) {
  auto peer = peer_stream();
  stream_.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  peer.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  std::vector<ByteVector> payloads;
  for (std::size_t n : {0, 1, 47, 48, 16367, 16368, 65536, 4194287, 4194288}) {
    payloads.emplace_back(n, static_cast<std::uint8_t>(n * 7 + 1));
  }
  auto sender = [&]() -> asio::awaitable<bool> {
    for (const auto& p : payloads) {
      if (!co_await stream_.send(p)) co_return false;
    }
    co_return true;
  };
  auto sent = asio::co_spawn(ctx_, sender(), asio::use_future);
  for (const auto& p : payloads) {
    auto got = run(ctx_, peer.next());
    ASSERT_TRUE(got && *got) << p.size() << ": " << (got ? "end" : got.error().message());
    EXPECT_EQ((*got)->to_vector(), p) << p.size();
  }
  ASSERT_TRUE(finish(ctx_, sent));

  // Nobody reads: the write fills the kernel buffers and its time-out cuts it. The peer reads
  // ahead of its caller, but not past 2 MiB of frames left unread, so a frame it is left first
  // holds it still. The send itself returns once the write has started; the flush waits for its
  // end.
  const ByteVector filler(3 << 20, 0x66);
  ASSERT_TRUE(run(ctx_, stream_.send(filler)));
  ASSERT_TRUE(run(ctx_, stream_.flush()));
  stream_.set_send_timeout(50);
  const ByteVector big(32 << 20, 0x77);
  ASSERT_TRUE(run(ctx_, stream_.send(big)));
  stream_.set_send_timeout(0);
  auto cut = run(ctx_, stream_.flush());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "deadline has elapsed");
  const ByteVector after = {1, 2, 3};
  auto second = [&]() -> asio::awaitable<bool> { co_return bool(co_await stream_.send(after)); };
  auto second_sent = asio::co_spawn(ctx_, second(), asio::use_future);
  auto left = run(ctx_, peer.next());
  ASSERT_TRUE(left && *left) << (left ? "end" : left.error().message());
  EXPECT_TRUE((*left)->to_vector() == filler);
  auto first = run(ctx_, peer.next());
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error().message());
  EXPECT_EQ((*first)->size(), big.size());
  EXPECT_TRUE((*first)->to_vector() == big);
  auto next_frame = run(ctx_, peer.next());
  ASSERT_TRUE(next_frame && *next_frame);
  EXPECT_EQ((*next_frame)->to_vector(), after);
  EXPECT_TRUE(finish(ctx_, second_sent));
  EXPECT_EQ(peer.encryption()->receive_sequence(), payloads.size() + 3);
}

// A large sealed frame is written while its sender goes on: the send returns with the write under
// way (here more than the kernel buffers hold, with nobody reading), and closing the stream
// carries that write to its end before the peer sees the end of the stream.
TEST_F(FramedStreamTest, LargeSealedSendReturnsWithItsWriteUnderWayAndCloseCarriesIt) {
  auto peer = peer_stream();
  stream_.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  peer.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  const ByteVector big(24 << 20, 0x5C);
  const ByteVector small = {1, 2, 3};
  ASSERT_TRUE(run(ctx_, stream_.send(big)));
  // The small frame waits behind the large one; closing hands both to the writer.
  auto sent = asio::co_spawn(
      ctx_, [&]() -> asio::awaitable<bool> { co_return bool(co_await stream_.send(small)); },
      asio::use_future);
  auto got = run(ctx_, peer.next());
  ASSERT_TRUE(got && *got) << (got ? "end" : got.error().message());
  EXPECT_TRUE((*got)->to_vector() == big);
  ASSERT_TRUE(finish(ctx_, sent));
  ASSERT_TRUE(run(ctx_, stream_.send(big)));
  stream_.close();
  auto second = run(ctx_, peer.next());
  ASSERT_TRUE(second && *second) << (second ? "end" : second.error().message());
  EXPECT_EQ((*second)->to_vector(), small);
  auto last = run(ctx_, peer.next());
  ASSERT_TRUE(last && *last) << (last ? "end" : last.error().message());
  EXPECT_TRUE((*last)->to_vector() == big);
  auto end = run(ctx_, peer.next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Many large sealed frames with nobody reading and a short send time-out: the writes queued
// behind the one that timed out are reported with it and kept, and once the peer reads, every
// frame arrives whole, in order and opens.
TEST_F(FramedStreamTest, QueuedWritesCutByATimeoutLoseNoFrame) {
  auto peer = peer_stream();
  stream_.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  peer.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  stream_.set_send_timeout(50);
  constexpr std::uint32_t kFrames = 40;
  auto payload = [](std::uint32_t i) {
    return ByteVector((1 << 20) + i, static_cast<std::uint8_t>(i));
  };
  int timeouts = 0;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    auto sent = run(ctx_, stream_.send(payload(i)));
    if (!sent) {
      EXPECT_EQ(sent.error().message(), "deadline has elapsed") << i;
      ++timeouts;
    }
  }
  EXPECT_GT(timeouts, 0);
  stream_.set_send_timeout(0);
  auto flushed = asio::co_spawn(
      ctx_, [&]() -> asio::awaitable<bool> { co_return bool(co_await stream_.flush()); },
      asio::use_future);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    auto got = run(ctx_, peer.next());
    ASSERT_TRUE(got && *got) << i << ": " << (got ? "end" : got.error().message());
    ASSERT_TRUE((*got)->to_vector() == payload(i)) << i;
  }
  // The flush either wrote the last bytes or reported the time-out of the write it found cut.
  (void)finish(ctx_, flushed);
  EXPECT_TRUE(run(ctx_, stream_.flush()));
}

// Under keys frames are read ahead of the receiver: what was buffered before the keys were set is
// kept, and the reader's end of stream and errors arrive after the frames before them, then the
// end.
TEST_F(FramedStreamTest, FramesReadAheadUnderKeysKeepOrderAndEndAsBefore) {
  auto sender = SessionEncryption::shared_key(test_key());
  transport::BytesCodec codec;
  auto wire_of = [&](const std::vector<ByteVector>& frames) {
    transport::FrameBuffer wire;
    for (const auto& f : frames) EXPECT_TRUE(codec.encode_frame(f, wire));
    return ByteVector(wire.data(), wire.data() + wire.size());
  };
  // One write: a frame in the clear, then a sealed one and the start of a third, read together.
  ByteVector bytes = wire_of({{1, 2}, sender.seal_payload(ByteVector(3000, 3))});
  const ByteVector third = wire_of({sender.seal_payload(ByteVector(50000, 4))});
  bytes.insert(bytes.end(), third.begin(), third.begin() + 100);
  peer_write(bytes);
  auto clear = next();
  ASSERT_TRUE(clear && *clear);
  EXPECT_EQ((*clear)->to_vector(), (ByteVector{1, 2}));
  stream_.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  auto second = next();
  ASSERT_TRUE(second && *second) << (second ? "end" : second.error().message());
  EXPECT_EQ((*second)->to_vector(), ByteVector(3000, 3));
  peer_write(ByteVector(third.begin() + 100, third.end()));
  auto last = recv_timeout(5000);
  ASSERT_TRUE(last && *last) << (last ? "end" : last.error().message());
  EXPECT_EQ((*last)->to_vector(), ByteVector(50000, 4));

  struct Case {
    const char* name;
    ByteVector tail;  // what the peer sends after one good frame before it closes
    bool limited;     // a frame limit of 100 bytes set before the keys
    const char* error;
  };
  const Case cases[] = {
      {"closed between frames", {}, false, nullptr},
      {"closed inside a frame", {0x28, 1, 2, 3}, false, "bytes remaining on stream"},
      {"frame over the limit", {0x01, 0x10, 0, 0}, true, "Too big packet"},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    auto pair = tcp_pair(ctx);
    auto to = make_tcp_framed_stream(AnyStream(std::move(pair.client)), {});
    if (c.limited) {
      to.get_if<TcpFramedStream>()->connection().codec().set_max_payload_length(100);
    }
    to.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
    auto from = SessionEncryption::shared_key(test_key());
    ByteVector out = wire_of({from.seal_payload(ByteVector{9})});
    out.insert(out.end(), c.tail.begin(), c.tail.end());
    asio::write(pair.server, asio::buffer(out));
    pair.server.close();
    auto good = run(ctx, to.next());
    ASSERT_TRUE(good && *good) << c.name;
    EXPECT_EQ((*good)->to_vector(), ByteVector{9}) << c.name;
    auto ending = run(ctx, to.next());
    if (c.error) {
      ASSERT_FALSE(ending) << c.name;
      EXPECT_EQ(ending.error().message(), c.error) << c.name;
      ending = run(ctx, to.next());
    }
    ASSERT_TRUE(ending) << c.name;
    EXPECT_FALSE(*ending) << c.name;
  }
}

// Bursts of large sealed frames closed at once: frames that are still queued, being written or
// waiting for the writer's next look at its queue all reach the peer before the end.
TEST(FramedStreamWriteBehindTest, CloseRightAfterABurstDeliversEveryFrame) {
  asio::io_context io;
  for (std::uint32_t round = 0; round < 30; ++round) {
    auto pair = tcp_pair(io);
    auto from = make_tcp_framed_stream(AnyStream(std::move(pair.client)), {});
    auto to = make_tcp_framed_stream(AnyStream(std::move(pair.server)), {});
    from.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
    to.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
    const std::uint32_t frames = 1 + round % 6;
    auto payload = [round](std::uint32_t i) {
      return ByteVector(20000 + 4000 * i + round, static_cast<std::uint8_t>(round * 8 + i));
    };
    for (std::uint32_t i = 0; i < frames; ++i) ASSERT_TRUE(run(io, from.send(payload(i))));
    from.close();
    for (std::uint32_t i = 0; i < frames; ++i) {
      auto got = run(io, to.next());
      ASSERT_TRUE(got && *got) << round << "/" << i << ": "
                               << (got ? "end" : got.error().message());
      ASSERT_TRUE((*got)->to_vector() == payload(i)) << round << "/" << i;
    }
    auto end = run(io, to.next());
    ASSERT_TRUE(end) << round;
    EXPECT_FALSE(*end) << round;
  }
}

// A write that fails after its send returned is never lost as a success: the next send and the
// flush report it.
TEST_F(FramedStreamTest, FailedWriteUnderWayIsReportedByTheNextSendAndFlush) {
  stream_.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  const ByteVector big(8 << 20, 0x11);
  ASSERT_TRUE(run(ctx_, stream_.send(big)));
  // The peer goes away unread: its close resets the connection.
  raw_peer_.set_option(asio::socket_base::linger(true, 0));
  raw_peer_.close();
  bool failed = false;
  for (int i = 0; i < 4 && !failed; ++i) failed = !run(ctx_, stream_.send(big));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(run(ctx_, stream_.flush()));
}

// Large sealed frames on a runtime of four threads, received with 1 ms deadlines while their
// writes are carried on beside the sender: every frame arrives once, in order.
TEST(FramedStreamWriteBehindTest, LargeSealedFramesOnFourThreads) {
  asio::io_context io;
  auto pair = tcp_pair(io);
  auto a = make_tcp_framed_stream(AnyStream(std::move(pair.client)), {});
  auto b = make_tcp_framed_stream(AnyStream(std::move(pair.server)), {});
  a.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  b.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  constexpr std::uint32_t kFrames = 300;
  // Frame i: its number, then filler up to a size between 1 and 200 KiB.
  auto payload = [](std::uint32_t i) {
    ByteVector p(1024 + (i * 7919) % (199 * 1024), static_cast<std::uint8_t>(i));
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(i >> (8 * k));
    return p;
  };
  auto send_all = [&](FramedStream& s) -> asio::awaitable<std::string> {
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      if (auto sent = co_await s.send(payload(i)); !sent) co_return sent.error().message();
    }
    auto flushed = co_await s.flush();
    co_return flushed ? std::string() : flushed.error().message();
  };
  auto receive_all = [&](FramedStream& s) -> asio::awaitable<std::string> {
    std::uint32_t received = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (received < kFrames && std::chrono::steady_clock::now() < give_up) {
      auto got = co_await s.recv_timeout(1);
      if (!got) co_return got.error().message();
      if (!*got) continue;
      if ((*got)->to_vector() != payload(received)) co_return "frame " + std::to_string(received);
      ++received;
    }
    co_return received == kFrames ? std::string() : "gave up at " + std::to_string(received);
  };
  auto both = [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::future<std::string> tasks[] = {asio::co_spawn(ex, send_all(a), asio::use_future),
                                        asio::co_spawn(ex, receive_all(b), asio::use_future)};
    asio::steady_timer poll(ex);
    std::string outcome;
    for (auto& task : tasks) {
      while (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        poll.expires_after(std::chrono::milliseconds(5));
        co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (auto r = task.get(); !r.empty() && outcome.empty()) outcome = r;
    }
    co_return outcome;
  };
  EXPECT_EQ(testing::run_on_threads(io, both(), 4), "");
  EXPECT_EQ(b.encryption()->receive_sequence(), kFrames);
}

// Sealed frames of many sizes on four connections at once, each sent from its own thread while a
// raw reader on the other end reads in uneven bites and pauses now and then (frames queue for the
// writer thread behind a full socket): the bytes on each wire are exactly the frame header and
// the single-threaded seal of each frame, in order, and nothing follows the last.
TEST(FramedStreamWriteBehindTest, WireBytesAreTheSealOfEachFrameInOrderOnSeveralThreads) {
  constexpr int kConnections = 4;
  constexpr std::uint32_t kFrames = 1500;
  auto payload = [](int c, std::uint32_t i) {
    const std::size_t size =
        i % 5 == 0 ? (i * 13) % 3000 : 16 * 1024 + (i * 7919 + c * 131) % (124 * 1024);
    ByteVector p(size);
    for (std::size_t k = 0; k < size; k += 97) p[k] = static_cast<std::uint8_t>(i + k + c);
    return p;
  };
  // The sockets go before their runtimes.
  std::vector<std::unique_ptr<asio::io_context>> runtimes;
  std::vector<std::unique_ptr<testing::TcpPair>> pairs;
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes(2 * kConnections);
  std::uint64_t handed_off = 0, written_inline = 0;
  std::mutex counts_mutex;
  for (int c = 0; c < kConnections; ++c) {
    auto* io = runtimes.emplace_back(std::make_unique<asio::io_context>()).get();
    auto* pair =
        pairs.emplace_back(std::make_unique<testing::TcpPair>(tcp_pair(*io, 256 * 1024))).get();
    threads.emplace_back([&, c, io, pair] {
      auto stream = make_tcp_framed_stream(AnyStream(std::move(pair->client)), {});
      stream.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
      auto sent = run(*io, [&]() -> asio::awaitable<std::string> {
        for (std::uint32_t i = 0; i < kFrames; ++i) {
          if (auto r = co_await stream.send(payload(c, i)); !r) co_return r.error().message();
        }
        auto flushed = co_await stream.flush();
        co_return flushed ? std::string() : flushed.error().message();
      }());
      outcomes[2 * c] = sent;
      const auto counts = stream.get_if<TcpFramedStream>()->connection().write_behind_counts();
      std::lock_guard lock(counts_mutex);
      handed_off += counts.handed_off;
      written_inline += counts.written_inline;
    });
    threads.emplace_back([&, c, pair] {
      auto expected_seal = SessionEncryption::shared_key(test_key());
      ByteVector expected;
      std::size_t at = 0;
      std::uint32_t frame = 0;
      ByteVector bite(200 * 1024);
      std::size_t read_total = 0;
      std::string& outcome = outcomes[2 * c + 1];
      // After a difference the rest is read and dropped, so that the sender still ends.
      while (frame < kFrames || at < expected.size() || !outcome.empty()) {
        boost::system::error_code ec;
        // Uneven bites: 1 byte to 200 KiB, with a pause every few MiB.
        const std::size_t want = 1 + (read_total * 2654435761u) % bite.size();
        const std::size_t n = pair->server.read_some(asio::buffer(bite.data(), want), ec);
        if (ec) {
          if (outcome.empty()) outcome = ec.message();
          return;
        }
        if (read_total / (3 << 20) != (read_total + n) / (3 << 20)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        read_total += n;
        for (std::size_t k = 0; k < n && outcome.empty(); ++k) {
          if (at == expected.size()) {
            if (frame == kFrames) {
              outcome = "bytes after the last frame";
              break;
            }
            const ByteVector sealed = expected_seal.seal_payload(payload(c, frame++));
            std::uint8_t header[4];
            const std::size_t header_size = BytesCodec::write_header(sealed.size(), header);
            expected.assign(header, header + header_size);
            expected.insert(expected.end(), sealed.begin(), sealed.end());
            at = 0;
          }
          if (bite[k] != expected[at++])
            outcome = "frame " + std::to_string(frame - 1) + " differs";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 2 * kConnections; ++i) EXPECT_EQ(outcomes[i], "") << i;
  EXPECT_GT(handed_off, 0u) << written_inline << " written inline";
}

// Sealed frames that are all in the socket before the receiver comes: after each large frame
// the next is read at once and, when large too, opened beside it on a helper; small ones in
// between are opened after it. Every frame arrives once and in order, and a frame over the limit
// at the end is still reported, as is the end after the peer closes.
TEST(FramedStreamWriteBehindTest, FramesAlreadyInTheSocketAreOpenedTwoAtATimeInOrder) {
  asio::io_context io;
  auto pair = tcp_pair(io, 32 << 20);
  pair.client.set_option(asio::socket_base::send_buffer_size(32 << 20));
  auto a = make_tcp_framed_stream(AnyStream(std::move(pair.client)), {});
  auto b = make_tcp_framed_stream(AnyStream(std::move(pair.server)), {});
  a.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  b.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  // All of them fit in the socket's buffers (4 MiB or more).
  constexpr std::uint32_t kFrames = 36;
  constexpr std::size_t kLimit = 200 * 1024;
  b.get_if<TcpFramedStream>()->connection().set_max_payload_length(kLimit);
  // Mostly large frames, every seventh small (empty among them), in runs that change size.
  auto payload = [](std::uint32_t i) {
    const std::size_t size = i % 7 == 3 ? (i * 13) % 300 : 64 * 1024 + (i * 7919) % (120 * 1024);
    ByteVector p(size);
    for (std::size_t k = 0; k < size; ++k) p[k] = static_cast<std::uint8_t>(i * 29 + (k >> 4));
    return p;
  };
  for (std::uint32_t i = 0; i < kFrames; ++i) ASSERT_TRUE(run(io, a.send(payload(i))));
  ASSERT_TRUE(run(io, a.send(ByteVector(kLimit + 1, 1))));
  ASSERT_TRUE(run(io, a.flush()));
  // Wait until the socket holds everything sent, so that no receive has to wait.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t wire = 0;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    std::uint8_t header[4];
    const std::size_t sealed = payload(i).size() + transport::kSealOverhead;
    wire += sealed + BytesCodec::write_header(sealed, header);
  }
  for (int held = 0; static_cast<std::size_t>(held) < wire;) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::ioctl(b.get_if<TcpFramedStream>()
                          ->connection()
                          .stream()
                          .get_if<asio::ip::tcp::socket>()
                          ->native_handle(),
                      FIONREAD, &held),
              0);
  }
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    auto got = run(io, b.next());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    ASSERT_EQ((*got)->to_vector(), payload(i));
  }
  EXPECT_EQ(b.encryption()->receive_sequence(), kFrames);
  auto over = run(io, b.next());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kTooBigPacket);
}

// Unsealed frames under a key, the rule the WebSocket kind follows too: 0 or 1 bytes are skipped
// without a receive number; anything longer uses one and fails unless it opens.
TEST_F(FramedStreamTest, ShortGarbageUnderKeyUsesAReceiveNumberFromTwoBytes) {
  stream_.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  struct Case {
    std::size_t length;
    bool uses_number;
  };
  const Case cases[] = {{0, false}, {1, false}, {2, true}, {15, true}, {16, true}};
  std::uint64_t expected_sequence = 0;
  auto sender = SessionEncryption::shared_key(test_key());
  transport::BytesCodec codec;
  for (const auto& c : cases) {
    transport::FrameBuffer wire;
    ASSERT_TRUE(codec.encode_frame(ByteVector(c.length, 0xEE), wire));
    // A sealed frame behind the garbage shows whether the two sides are still in step.
    if (c.uses_number) (void)sender.seal_payload({});
    ASSERT_TRUE(codec.encode_frame(sender.seal_payload(ByteVector{42}), wire));
    peer_write(ByteVector(wire.data(), wire.data() + wire.size()));
    if (c.uses_number) {
      auto bad = next();
      ASSERT_FALSE(bad) << c.length;
      EXPECT_EQ(bad.error().message(), "decryption error");
      ++expected_sequence;
      EXPECT_EQ(stream_.encryption()->receive_sequence(), expected_sequence) << c.length;
    }
    auto good = next();
    ASSERT_TRUE(good && *good) << c.length;
    EXPECT_EQ((*good)->to_vector(), ByteVector{42});
    ++expected_sequence;
    EXPECT_EQ(stream_.encryption()->receive_sequence(), expected_sequence) << c.length;
  }
}

// A stream whose pending read has already taken its bytes when the receive's deadline cuts it:
// the read ignores the cancellation and completes with what the test hands it afterwards.
class LateReadStream final : public StreamImpl {
 public:
  explicit LateReadStream(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  asio::any_io_executor get_executor() override { return executor_; }
  void async_read_some(MutableBuffers buffers, IoHandler handler) override {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { cut_ = true; });
    buffers_ = buffers;
    read_.emplace(std::move(handler));
  }
  void async_write_some(ConstBuffers, IoHandler handler) override {
    asio::post(executor_, asio::append(std::move(handler), asio::error::operation_not_supported,
                                       std::size_t{0}));
  }
  void close() override {}
  void* target(const std::type_info&) override { return nullptr; }

  bool cut() const { return cut_; }
  bool reading() const { return read_.has_value(); }
  void complete(std::span<const std::uint8_t> bytes) {
    const std::size_t n = asio::buffer_copy(buffers_, asio::buffer(bytes.data(), bytes.size()));
    ASSERT_EQ(n, bytes.size());
    IoHandler handler(std::move(*read_));
    read_.reset();
    asio::get_associated_cancellation_slot(handler).clear();
    cut_ = false;
    asio::post(executor_, asio::append(std::move(handler), boost::system::error_code(), n));
  }

 private:
  asio::any_io_executor executor_;
  MutableBuffers buffers_;
  std::optional<IoHandler> read_;
  bool cut_ = false;
};

// A frame that arrives just as a receive's deadline cuts it and then fails to open: the receive
// reports the time-out, and the frame's failure must not vanish with it. Were it dropped, the
// next frame would open with the next number and the session would go on past the altered one.
TEST(FramedStreamCutReceiveTest, FrameFailingToOpenAfterTheDeadlineIsReportedNext) {
  asio::io_context ctx;
  auto impl = std::make_unique<LateReadStream>(ctx.get_executor());
  LateReadStream* late = impl.get();
  FramedStream stream(
      std::make_unique<TcpFramedStream>(AnyStream(std::move(impl)), asio::ip::tcp::endpoint()));
  stream.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  auto sender = SessionEncryption::shared_key(test_key());
  transport::BytesCodec codec;
  auto wire_of = [&codec](const ByteVector& sealed) {
    transport::FrameBuffer wire;
    EXPECT_TRUE(codec.encode_frame(sealed, wire));
    return ByteVector(wire.data(), wire.data() + wire.size());
  };
  auto altered = sender.seal_payload(ByteVector{1});
  altered[3] ^= 0x80;
  const ByteVector second = wire_of(sender.seal_payload(ByteVector{2}));

  auto drive = [&ctx](auto& done, auto step) {
    while (!done()) {
      step();
      if (ctx.stopped()) ctx.restart();
      ctx.run_one_for(std::chrono::milliseconds(5));
    }
  };
  auto cut = asio::co_spawn(ctx, stream.recv_timeout(1), asio::use_future);
  auto is_cut = [&] { return late->cut(); };
  drive(is_cut, [] {});
  late->complete(wire_of(altered));
  auto cut_done = [&] {
    return cut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  drive(cut_done, [] {});
  auto timed_out = cut.get();
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(*timed_out);

  auto after = asio::co_spawn(ctx, stream.next(), asio::use_future);
  auto after_done = [&] {
    return after.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  drive(after_done, [&] {
    if (late->reading()) late->complete(second);
  });
  auto reported = after.get();
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().message(), "decryption error");
  // Reported once: the stream then goes on as after any frame that failed to open.
  auto next = asio::co_spawn(ctx, stream.next(), asio::use_future);
  auto next_done = [&] {
    return next.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  drive(next_done, [&] {
    if (late->reading()) late->complete(second);
  });
  auto opened = next.get();
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->to_vector(), ByteVector{2});
}

// A proxied HTTPS connection is TLS inside AnyStream: a receive time-out in the middle of a frame
// must leave both the TLS session and the frame intact.
TEST(FramedStreamOverTlsTest, TimeoutInsideAFrameKeepsTheSession) {
  using SslSocket = asio::ssl::stream<asio::ip::tcp::socket>;
  asio::io_context ctx;
  auto pair = tcp_pair(ctx);
  auto cert = testing::make_self_signed_certificate();
  auto server_ctx = testing::server_context(cert);
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.set_verify_mode(asio::ssl::verify_none);
  SslSocket server(std::move(pair.server), *server_ctx);
  SslSocket client(std::move(pair.client), client_ctx);
  auto accept = [&]() -> asio::awaitable<void> {
    co_await server.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  };
  auto accepted = asio::co_spawn(ctx, accept(), asio::use_future);
  run(ctx, client.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable));
  // The client can finish first, its last flight still unread by the server.
  finish(ctx, accepted);

  auto stream = make_tcp_framed_stream(AnyStream(std::move(client)), {});
  auto write = [&](ByteVector bytes) {
    run(ctx, asio::async_write(server, asio::buffer(bytes), asio::use_awaitable));
  };
  write({0x14, 1, 2});
  auto timed_out = run(ctx, stream.recv_timeout(30));
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(*timed_out);
  write({3, 4, 5, 0x04, 6});
  auto whole = run(ctx, stream.recv_timeout(2000));
  ASSERT_TRUE(whole && *whole) << (whole ? "" : whole.error().message());
  EXPECT_EQ((*whole)->to_vector(), (ByteVector{1, 2, 3, 4, 5}));
  auto next_frame = run(ctx, stream.next());
  ASSERT_TRUE(next_frame && *next_frame);
  EXPECT_EQ((*next_frame)->to_vector(), ByteVector{6});
}

// Thousands of frames with gaps of 0 to 2 ms against 1 ms receive deadlines, plain and sealed, on
// one thread and on four: a deadline that fires in the turn a frame was decoded (and opened,
// using its receive number) must not lose that frame.
class FramedStreamSoakTest : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(FramedStreamSoakTest, EveryFrameArrivesOnceInOrder) {
  const auto [sealed, threads] = GetParam();
  asio::io_context io;
  auto pair = tcp_pair(io);
  auto from = make_tcp_framed_stream(AnyStream(std::move(pair.client)), {});
  auto to = make_tcp_framed_stream(AnyStream(std::move(pair.server)), {});
  if (sealed) {
    from.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
    to.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  }
  auto report = testing::run_on_threads(
      io, testing::soak(from, to, testing::kSoakFrames, 7 + threads), threads);
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.received, testing::kSoakFrames);
  EXPECT_GT(report.timeouts, 0u);
  if (sealed) {
    EXPECT_EQ(to.encryption()->receive_sequence(), testing::kSoakFrames);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealedOnOneAndFourThreads, FramedStreamSoakTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1, 4)));

}  // namespace
}  // namespace vqz_common::transport
