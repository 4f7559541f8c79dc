#include "libs/vqz_common/transport/udp_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/error.hpp>
#include <cstdint>
#include <vector>

namespace vqz_common::transport {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// Two loopback UDP sockets connected to each other.
class UdpBatchTest : public testing::Test {
 protected:
  void SetUp() override {
    a_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    b_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(a_, 0);
    ASSERT_GE(b_, 0);
    sockaddr_in addr_a = bound(a_);
    sockaddr_in addr_b = bound(b_);
    ASSERT_EQ(::connect(a_, reinterpret_cast<sockaddr*>(&addr_b), sizeof addr_b), 0);
    ASSERT_EQ(::connect(b_, reinterpret_cast<sockaddr*>(&addr_a), sizeof addr_a), 0);
  }
  void TearDown() override {
    if (a_ >= 0) ::close(a_);
    if (b_ >= 0) ::close(b_);
  }

  static sockaddr_in bound(int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    return addr;
  }

  // Waits until b has something to read (loopback delivers at once, but not within the call).
  void wait_readable() const {
    pollfd p{b_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
  }

  // Sends all of `out` from a, waiting while the send buffer is full.
  void send_all(const DatagramBatch& out, SendOffload* offload) const {
    boost::system::error_code ec;
    std::size_t sent = 0;
    while (sent < out.size()) {
      sent += send_batch(a_, out, sent, out.size(), ec, offload);
      if (ec == boost::asio::error::would_block) {
        pollfd p{a_, POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        continue;
      }
      ASSERT_FALSE(ec) << ec.message();
    }
  }

  // Sends datagrams where they lie from a, waiting while the send buffer is full; returns the
  // calls it took.
  std::size_t send_all(std::span<const std::span<const std::uint8_t>> spans,
                       SendOffload* offload) const {
    boost::system::error_code ec;
    std::size_t sent = 0;
    std::size_t calls = 0;
    while (sent < spans.size()) {
      sent += send_batch(a_, spans.subspan(sent), ec, offload);
      ++calls;
      if (ec == boost::asio::error::would_block) {
        pollfd p{a_, POLLOUT, 0};
        EXPECT_EQ(::poll(&p, 1, 2000), 1);
        continue;
      }
      EXPECT_FALSE(ec) << ec.message();
      if (ec) break;
    }
    return calls;
  }

  // Receives until `expected` datagrams came, and checks them against it in order.
  void expect_received(BatchReceiver& receiver, const DatagramBatch& expected) const {
    boost::system::error_code ec;
    std::size_t got = 0;
    while (got < expected.size()) {
      wait_readable();
      receiver.receive(b_, ec);
      ASSERT_FALSE(ec) << ec.message();
      for (const auto& d : receiver.datagrams()) {
        ASSERT_LT(got, expected.size());
        ASSERT_EQ(ByteVector(d.begin(), d.end()),
                  ByteVector(expected[got].begin(), expected[got].end()))
            << "datagram " << got;
        ++got;
      }
    }
    EXPECT_EQ(receiver.receive(b_, ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::would_block);
  }

  void grow_receive_buffer() const {
    int rcvbuf = 4 << 20;
    ASSERT_EQ(::setsockopt(b_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  }

  int a_ = -1;
  int b_ = -1;
};

ByteVector pattern(std::size_t n, std::uint8_t seed) {
  ByteVector out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

TEST(UdpDatagramBatchTest, KeepsDatagramsApartAndAppendsUpToALimit) {
  DatagramBatch batch;
  const ByteVector one = pattern(10, 1), empty, three = pattern(1200, 3);
  batch.push(one);
  batch.push(empty);
  batch.push(three);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.bytes(), 1210u);
  EXPECT_EQ(ByteVector(batch[0].begin(), batch[0].end()), one);
  EXPECT_TRUE(batch[1].empty());
  EXPECT_EQ(ByteVector(batch[2].begin(), batch[2].end()), three);

  DatagramBatch other;
  other.push(pattern(5, 9));
  EXPECT_EQ(other.append(batch, 3), 2u);  // room for two of the three
  ASSERT_EQ(other.size(), 3u);
  EXPECT_EQ(ByteVector(other[1].begin(), other[1].end()), one);
  EXPECT_TRUE(other[2].empty());
  EXPECT_EQ(other.append(batch, 3), 0u);

  other.swap(batch);
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(other.size(), 3u);
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.bytes(), 0u);

  // Trimmed or not, an emptied batch takes datagrams as before.
  other.clear_and_trim(1 << 20);
  other.push(one);
  other.clear_and_trim(0);
  EXPECT_TRUE(other.empty());
  other.push(three);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(ByteVector(other[0].begin(), other[0].end()), three);
}

// More datagrams than one call takes (and than one sendmmsg chunk), each its own length: they
// arrive whole and in order over several receives, and an empty socket says would_block.
TEST_F(UdpBatchTest, ManyDatagramsArriveWholeAndInOrderAcrossBatches) {
  constexpr std::size_t kCount = 300;
  DatagramBatch out;
  for (std::size_t i = 0; i < kCount; ++i) {
    out.push(pattern(1 + (i * 37) % 1400, static_cast<std::uint8_t>(i)));
  }
  int rcvbuf = 4 << 20;
  ASSERT_EQ(::setsockopt(b_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);

  boost::system::error_code ec;
  std::size_t sent = 0;
  while (sent < kCount) {
    sent += send_batch(a_, out, sent, kCount, ec);
    if (ec == boost::asio::error::would_block) {
      pollfd p{a_, POLLOUT, 0};
      ASSERT_EQ(::poll(&p, 1, 2000), 1);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
  }

  BatchReceiver receiver(64, 1500);
  std::size_t got = 0;
  while (got < kCount) {
    wait_readable();
    const std::size_t n = receiver.receive(b_, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_LE(n, 64u);
    ASSERT_EQ(receiver.datagrams().size(), n);
    for (const auto& d : receiver.datagrams()) {
      ASSERT_EQ(ByteVector(d.begin(), d.end()), ByteVector(out[got].begin(), out[got].end()))
          << "datagram " << got;
      ++got;
    }
  }
  EXPECT_EQ(receiver.receive(b_, ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::would_block);
}

// A datagram longer than a slot is cut to the slot, as a single receive into a buffer of that size
// cuts it; the first slot may be filled by the caller.
TEST_F(UdpBatchTest, LongDatagramsAreCutAndTheFirstSlotCountsWhenFilledByTheCaller) {
  DatagramBatch out;
  out.push(pattern(3000, 1));
  out.push(pattern(100, 2));
  boost::system::error_code ec;
  ASSERT_EQ(send_batch(a_, out, 0, 2, ec), 2u);
  ASSERT_FALSE(ec);

  BatchReceiver receiver(4, 1500);
  const ByteVector mine = pattern(20, 5);
  std::copy(mine.begin(), mine.end(), receiver.first_slot().begin());
  wait_readable();
  ASSERT_EQ(receiver.receive_more(b_, mine.size(), ec), 3u);
  EXPECT_FALSE(ec);
  const auto d = receiver.datagrams();
  EXPECT_EQ(ByteVector(d[0].begin(), d[0].end()), mine);
  ASSERT_EQ(d[1].size(), 1500u);
  EXPECT_TRUE(std::equal(d[1].begin(), d[1].end(), out[0].begin()));
  EXPECT_EQ(ByteVector(d[2].begin(), d[2].end()), ByteVector(out[1].begin(), out[1].end()));

  // Nothing more waiting: the first slot alone, and no error.
  EXPECT_EQ(receiver.receive_more(b_, 7, ec), 1u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(receiver.datagrams()[0].size(), 7u);
}

// Sending to a peer that is gone: the error of the refused datagram is told, not hidden, and the
// batch position it names lets the caller skip it.
TEST_F(UdpBatchTest, SendErrorsNameTheDatagramThatFailed) {
  ::close(b_);
  b_ = -1;
  DatagramBatch out;
  for (int i = 0; i < 3; ++i) out.push(pattern(50, 1));
  boost::system::error_code ec;
  std::size_t i = 0;
  bool refused = false;
  // The first send may go out before the ICMP answer comes back; later ones are refused.
  for (int round = 0; round < 50 && !refused; ++round) {
    const std::size_t n = send_batch(a_, out, i % out.size(), 3, ec);
    i += n;
    if (ec) {
      EXPECT_EQ(ec.value(), ECONNREFUSED) << ec.message();
      refused = true;
    } else {
      ::usleep(1000);
    }
  }
  EXPECT_TRUE(refused);
  // Past the end: nothing to send, no error.
  EXPECT_EQ(send_batch(a_, out, 3, 3, ec), 0u);
  EXPECT_FALSE(ec);
}

// Batches whose runs of equal datagrams go out as segmented sends: runs longer than one segmented
// send or one sendmmsg call takes, a shorter datagram ending a run, a longer one after it, empty
// ones. Whether the receiver takes them one by one or coalesced, each datagram arrives as it was
// sent and in order, and the kernel here does not refuse the segmentation.
TEST_F(UdpBatchTest, SegmentedRunsArriveAsTheDatagramsTheyWere) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  std::vector<Case> cases = {
      {"300 full", std::vector<std::size_t>(300, 1200)},
      {"mixed", {1200, 1200, 1200, 700, 1200, 1200, 0, 1200, 1, 1, 1, 1400, 1400, 50, 1200}},
      {"one", {1200}},
  };
  cases.push_back({"54 then 55", std::vector<std::size_t>(54, 1200)});
  for (std::size_t i = 0; i < 55; ++i) cases.back().sizes.push_back(1000);
  grow_receive_buffer();
  for (const bool coalesce : {false, true}) {
    BatchReceiver receiver(8, 1500);
    if (coalesce) {
      ASSERT_TRUE(receiver.enable_coalescing(b_, 2));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (coalesce ? ", coalesced" : ", one by one"));
      DatagramBatch out;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        out.push(pattern(c.sizes[i], static_cast<std::uint8_t>(i)));
      }
      SendOffload offload;
      send_all(out, &offload);
      EXPECT_TRUE(offload.segmentation);
      expect_received(receiver, out);
    }
  }
}

// Datagrams sent where they lie: runs of them back to back in one buffer (taken as one piece),
// runs broken where the next one lies elsewhere or is shorter, and a run that goes on in a second
// buffer, as a ring's wrap leaves it. Each arrives as the datagram it was, in order.
TEST_F(UdpBatchTest, DatagramsSentWhereTheyLieArriveAsTheyWere) {
  grow_receive_buffer();
  const ByteVector ring = pattern(150 * 1200, 3);
  const ByteVector elsewhere = pattern(20 * 1200 + 500, 91);
  std::vector<std::span<const std::uint8_t>> spans;
  const auto at = [](const ByteVector& v, std::size_t i, std::size_t n) {
    return std::span<const std::uint8_t>(v).subspan(i, n);
  };
  for (std::size_t i = 100; i < 150; ++i) spans.push_back(at(ring, i * 1200, 1200));  // to the end
  for (std::size_t i = 0; i < 80; ++i) spans.push_back(at(ring, i * 1200, 1200));     // wrapped
  spans.push_back(at(ring, 80 * 1200, 600));  // a short one ends the run
  for (std::size_t i = 0; i < 20; ++i) spans.push_back(at(elsewhere, i * 1200, 1200));
  spans.push_back(at(elsewhere, 20 * 1200, 500));
  spans.push_back(at(ring, 5 * 1200, 1200));  // backwards in memory
  spans.push_back(at(ring, 4 * 1200, 1200));
  DatagramBatch expected;
  for (const auto& d : spans) expected.push(d);

  for (const bool segment : {true, false}) {
    SCOPED_TRACE(segment ? "segmented" : "one by one");
    SendOffload offload{segment};
    send_all(spans, &offload);
    EXPECT_EQ(offload.segmentation, segment);
    BatchReceiver receiver(64, 1500);
    expect_received(receiver, expected);
  }
}

// A long flush of full datagrams where they lie, more than one system call carries: the runs of
// segmented sends are cut only by the bound of one segmented send (54 datagrams of 1,200 bytes
// below 64 KiB), not where a call's share ends, and every datagram arrives whole and in order.
// A coalescing receiver sees each run as one piece.
TEST_F(UdpBatchTest, LongFlushGoesInFullRunsAcrossCalls) {
  // The whole flush waits in the receive buffer: beyond the usual limit, which root may pass.
  int rcvbuf = 16 << 20;
  if (::setsockopt(b_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
    GTEST_SKIP() << "the receive buffer cannot hold the flush";
  }
  const int on = 1;
  if (::setsockopt(b_, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) GTEST_SKIP() << "no UDP_GRO";
  constexpr std::size_t kCount = 1300;
  constexpr std::size_t kSize = 1200;
  const ByteVector ring = pattern(kCount * kSize, 5);
  std::vector<std::span<const std::uint8_t>> spans;
  for (std::size_t i = 0; i < kCount; ++i) {
    spans.push_back(std::span<const std::uint8_t>(ring).subspan(i * kSize, kSize));
  }
  SendOffload offload;
  const std::size_t calls = send_all(spans, &offload);
  ASSERT_TRUE(offload.segmentation);
  ByteVector got;
  std::size_t short_pieces = 0;  // pieces of fewer than 54 datagrams
  ByteVector piece(65535);
  while (got.size() < ring.size()) {
    wait_readable();
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int))> control{};
    iovec iov{piece.data(), piece.size()};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control.data();
    h.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(b_, &h, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    ASSERT_EQ(static_cast<std::size_t>(n) % kSize, 0u);
    if (static_cast<std::size_t>(n) < 54 * kSize) ++short_pieces;
    got.insert(got.end(), piece.begin(), piece.begin() + n);
  }
  EXPECT_EQ(got, ring);
  // 1,300 = 24 runs of 54 and one of 4: the last piece is short, and another only where a call
  // gave up on a full send buffer.
  EXPECT_LE(short_pieces, calls);
}

// A socket on which the kernel refuses segmented sends (checksums off): the first refusal turns
// the offload off, the refused run goes out datagram by datagram in the same call, and nothing is
// lost or reordered.
TEST_F(UdpBatchTest, RefusedSegmentationFallsBackToSingleDatagramsLosingNothing) {
  const int on = 1;
  ASSERT_EQ(::setsockopt(a_, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  grow_receive_buffer();
  DatagramBatch out;
  out.push(pattern(30, 200));  // a lone datagram first: refused only at the run behind it
  for (std::size_t i = 0; i < 200; ++i) out.push(pattern(1200, static_cast<std::uint8_t>(i)));
  SendOffload offload;
  boost::system::error_code ec;
  EXPECT_EQ(send_batch(a_, out, 0, out.size(), ec, &offload), out.size());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(offload.segmentation);
  BatchReceiver receiver(64, 1500);
  expect_received(receiver, out);
}

// A coalescing receiver still cuts each datagram to max_size, a plain one and each segment of a
// coalesced piece alike, and tells when a receive filled every slot. One that the kernel refuses
// (not a UDP socket) stays as it was.
TEST_F(UdpBatchTest, CoalescingReceiverCutsEachDatagramAndRefusalLeavesItAsItWas) {
  DatagramBatch out;
  out.push(pattern(3000, 1));  // alone: a plain datagram
  for (std::uint8_t i = 0; i < 3; ++i) out.push(pattern(2000, i));
  out.push(pattern(20, 9));
  SendOffload offload;
  send_all(out, &offload);
  BatchReceiver receiver(8, 1500);
  ASSERT_TRUE(receiver.enable_coalescing(b_, 1));
  boost::system::error_code ec;
  std::vector<ByteVector> got;
  bool filled_once = false;
  while (got.size() < 5) {
    wait_readable();
    receiver.receive(b_, ec);
    ASSERT_FALSE(ec) << ec.message();
    filled_once |= receiver.filled();
    for (const auto& d : receiver.datagrams()) got.emplace_back(d.begin(), d.end());
  }
  EXPECT_TRUE(filled_once);  // one slot: every receive that took something filled it
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(got[i].size(), 1500u) << i;
    EXPECT_TRUE(std::equal(got[i].begin(), got[i].end(), out[i].begin())) << i;
  }
  EXPECT_EQ(got[4], ByteVector(out[4].begin(), out[4].end()));
  EXPECT_EQ(receiver.receive(b_, ec), 0u);
  EXPECT_FALSE(receiver.filled());

  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  BatchReceiver refused(4, 1500);
  EXPECT_FALSE(refused.enable_coalescing(tcp, 2));
  ::close(tcp);
  EXPECT_FALSE(refused.coalescing());
  EXPECT_EQ(refused.capacity(), 4u);
  DatagramBatch plain;
  for (std::uint8_t i = 0; i < 6; ++i) plain.push(pattern(100, i));
  send_all(plain, nullptr);
  expect_received(refused, plain);
}

}  // namespace
}  // namespace vqz_common::transport
