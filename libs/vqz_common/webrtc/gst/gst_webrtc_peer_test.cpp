// ctest-label: integration
#include "libs/vqz_common/webrtc/gst/gst_webrtc_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/process.h"
#include "libs/vqz_common/webrtc/gst/dtls_certificate.h"
#include "libs/vqz_common/webrtc/gst/test_network_test_support.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_stream.h"
#include "tests/support/child_process.h"
#include "tests/support/turn_server.h"

namespace vqz_common::webrtc {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

// Records what the stack reports, for the test thread to wait on.
class Recorder : public WebRtcPeerObserver {
 public:
  void on_local_candidate(IceCandidate candidate) override {
    std::lock_guard lock(mutex_);
    candidates_.push_back(std::move(candidate));
    changed_.notify_all();
  }
  void on_gathering_complete() override { set(gathered_); }
  void on_state(PeerConnectionState state) override {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    ++reports_;
    changed_.notify_all();
  }
  bool on_incoming_channel(const IncomingChannel& channel) override {
    std::lock_guard lock(mutex_);
    offered_.push_back(channel.label);
    return channel.ordered && channel.max_retransmits < 0 && channel.max_packet_lifetime < 0;
  }
  void on_channel_open() override { set(open_); }
  void on_channel_close() override { set(channel_closed_); }

  bool wait_open() {
    return wait([this] { return open_; });
  }
  bool wait_gathered() {
    return wait([this] { return gathered_; });
  }
  bool wait_state(PeerConnectionState state) {
    return wait([&] { return std::ranges::find(states_, state) != states_.end(); });
  }
  bool opened() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  std::vector<IceCandidate> candidates() {
    std::lock_guard lock(mutex_);
    return candidates_;
  }
  // Every state, channel and gathering report so far.
  int reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  void set(bool& flag) {
    std::lock_guard lock(mutex_);
    flag = true;
    ++reports_;
    changed_.notify_all();
  }
  template <class Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(60), done);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<IceCandidate> candidates_;
  std::vector<PeerConnectionState> states_;
  std::vector<std::string> offered_;
  bool gathered_ = false;
  bool open_ = false;
  bool channel_closed_ = false;
  int reports_ = 0;
};

asio::any_io_executor io() { return *webrtc_io_executor(); }

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's count of the bytes allocated and not yet freed (the freed bytes it holds
// back are not among them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the heap holds now; nullopt where the allocator does not say.
std::optional<std::size_t> heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return std::nullopt;
#endif
}

template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(io(), std::move(task), asio::use_future).get();
}

struct Side {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<WebRtcPeer> peer;
};

Side make_side(bool offerer, WebRtcPeerConfig config = {}) {
  Side side;
  config.offerer = offerer;
  auto peer = create_gst_webrtc_peer(config, side.recorder, io());
  EXPECT_TRUE(peer) << (peer ? "" : peer.error().message());
  if (peer) side.peer = *peer;
  return side;
}

std::string fingerprint_of(const std::string& sdp) {
  constexpr std::string_view kLine = "a=fingerprint:sha-256 ";
  const auto at = sdp.find(kLine);
  if (at == std::string::npos) return "";
  const auto from = at + kLine.size();
  const auto to = sdp.find_first_not_of("0123456789ABCDEFabcdef:", from);
  return sdp.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// One hex digit of the offer's fingerprint changed, as a man in the middle would have to.
std::string tamper(std::string sdp) {
  auto at = sdp.find("a=fingerprint:sha-256 ");
  if (at == std::string::npos) return sdp;
  char& digit = sdp[at + std::strlen("a=fingerprint:sha-256 ")];
  digit = digit == '0' ? '1' : '0';
  return sdp;
}

class GstWebRtcPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network_ready()) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
    ASSERT_TRUE(webrtc_io_executor());
  }

  // Offer, answer and candidates between two fresh peers; `edit` stands between them and
  // changes the offer or the answer.
  struct Pair {
    Side offerer;
    Side answerer;
    std::string offer;
    std::string answer;
  };
  Pair connect(std::string (*edit_offer)(std::string) = nullptr,
               const WebRtcPeerConfig& config = {},
               std::string (*edit_answer)(std::string) = nullptr) {
    Pair pair{make_side(true, config), make_side(false, config), {}, {}};
    if (!pair.offerer.peer || !pair.answerer.peer) return pair;
    auto offer = run(pair.offerer.peer->create_offer());
    EXPECT_TRUE(offer) << offer.error().message();
    pair.offer = offer.value_or("");
    auto answer =
        run(pair.answerer.peer->create_answer(edit_offer ? edit_offer(pair.offer) : pair.offer));
    EXPECT_TRUE(answer) << answer.error().message();
    pair.answer = answer.value_or("");
    auto remote = run(
        pair.offerer.peer->set_remote_answer(edit_answer ? edit_answer(pair.answer) : pair.answer));
    EXPECT_TRUE(remote) << remote.error().message();
    EXPECT_TRUE(pair.offerer.recorder->wait_gathered());
    EXPECT_TRUE(pair.answerer.recorder->wait_gathered());
    for (const auto& candidate : pair.offerer.recorder->candidates()) {
      EXPECT_TRUE(pair.answerer.peer->add_remote_candidate(candidate));
    }
    for (const auto& candidate : pair.answerer.recorder->candidates()) {
      EXPECT_TRUE(pair.offerer.peer->add_remote_candidate(candidate));
    }
    // Each side's end of candidates, as a browser sends it.
    EXPECT_TRUE(pair.answerer.peer->add_remote_candidate({"", 0}));
    EXPECT_TRUE(pair.offerer.peer->add_remote_candidate({"", 0}));
    return pair;
  }
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

TEST_F(GstWebRtcPeerTest, EchoesMessagesOfEverySize) {
  auto pair = connect();
  ASSERT_TRUE(pair.offerer.recorder->wait_open());
  ASSERT_TRUE(pair.answerer.recorder->wait_open());
  EXPECT_EQ(pair.offerer.peer->certificate_check(), CertificateCheck::kMatched);
  EXPECT_EQ(pair.answerer.peer->certificate_check(), CertificateCheck::kMatched);
  EXPECT_EQ(pair.offerer.peer->selected_pair_is_relay(), false);
  // Host candidates on the veth pair only: UDP (ICE-TCP off), no loopback, no link-local.
  auto candidates = pair.offerer.recorder->candidates();
  EXPECT_FALSE(candidates.empty());
  for (const auto& candidate : candidates) {
    SCOPED_TRACE(candidate.candidate);
    EXPECT_NE(candidate.candidate.find(" UDP "), std::string::npos);
    EXPECT_NE(candidate.candidate.find(" 10.77.0."), std::string::npos);
  }

  // An empty message would end the channel inside webrtcbin: it is refused, nothing else.
  auto empty = run(pair.offerer.peer->send({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), base::ErrorKind::kInvalidData);

  std::uint8_t seed = 0;
  for (std::size_t size : {std::size_t{1}, std::size_t{60000}, std::size_t{60001}}) {
    SCOPED_TRACE(size);
    auto frame = pattern(size, ++seed);
    auto sent = run(pair.offerer.peer->send(frame));
    ASSERT_TRUE(sent) << sent.error().message();
    auto got = run(pair.answerer.peer->receive());
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got == frame);
    ASSERT_TRUE(run(pair.answerer.peer->send(*got)));
    auto echoed = run(pair.offerer.peer->receive());
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(*echoed == frame);
  }

  // 8 MiB is past what the SCTP transport takes in one message: the stack's refusal leaves the
  // channel working, and the frame goes as 64 KiB messages, eight times the send buffer, so
  // the writer waits for the channel to drain on the way.
  constexpr std::size_t kFrame = 8 * 1024 * 1024;
  constexpr std::size_t kPiece = 64 * 1024;
  auto frame = pattern(kFrame, ++seed);
  auto whole = run(pair.offerer.peer->send(frame));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(),
            "WebRTC data channel send failed: Requested to send data that is too large");
  // The lambda lives until run() returns, which is after its coroutine ended.
  bool sent = run([&]() -> asio::awaitable<bool> {
    for (std::size_t at = 0; at < kFrame; at += kPiece) {
      auto piece = std::span<const std::uint8_t>(frame).subspan(at, kPiece);
      if (!co_await pair.offerer.peer->send(piece)) co_return false;
    }
    co_return true;
  }());
  ASSERT_TRUE(sent);
  std::vector<std::uint8_t> received;
  while (received.size() < kFrame) {
    auto piece = run(pair.answerer.peer->receive());
    ASSERT_TRUE(piece);
    ASSERT_EQ(piece->size(), kPiece);
    received.insert(received.end(), piece->begin(), piece->end());
  }
  EXPECT_TRUE(received == frame);
}

TEST_F(GstWebRtcPeerTest, EveryConnectionShowsACertificateOfItsOwn) {
  std::set<std::string> fingerprints;
  for (int round = 0; round < 2; ++round) {
    auto pair = connect();
    ASSERT_TRUE(pair.offerer.recorder->wait_open());
    ASSERT_TRUE(pair.answerer.recorder->wait_open());
    // Each side found the certificate of the handshake to be the one the other announced.
    EXPECT_EQ(pair.offerer.peer->certificate_check(), CertificateCheck::kMatched);
    EXPECT_EQ(pair.answerer.peer->certificate_check(), CertificateCheck::kMatched);
    fingerprints.insert(fingerprint_of(pair.offer));
    fingerprints.insert(fingerprint_of(pair.answer));
    EXPECT_EQ(fingerprint_of(pair.offerer.peer->local_description()), fingerprint_of(pair.offer));
  }
  fingerprints.erase("");
  EXPECT_EQ(fingerprints.size(), 4u);
}

// Either side checks: a changed digit in the offer is caught by the answering side, one in the
// answer by the offering side. The side that catches it never opens and delivers nothing.
TEST_F(GstWebRtcPeerTest, ChangedFingerprintNeverOpens) {
  for (bool in_offer : {true, false}) {
    SCOPED_TRACE(in_offer ? "offer changed" : "answer changed");
    auto pair = in_offer ? connect(&tamper) : connect(nullptr, {}, &tamper);
    Side& checker = in_offer ? pair.answerer : pair.offerer;
    Side& other = in_offer ? pair.offerer : pair.answerer;
    ASSERT_TRUE(checker.recorder->wait_state(PeerConnectionState::kFailed));
    EXPECT_EQ(checker.peer->certificate_check(), CertificateCheck::kMismatched);
    EXPECT_FALSE(checker.recorder->opened());
    // Whatever the other side may still send is never delivered.
    if (other.recorder->opened()) (void)run(other.peer->send(pattern(10, 1)));
    EXPECT_FALSE(run(checker.peer->receive()));
    EXPECT_FALSE(run(checker.peer->send(pattern(10, 1))));
  }
}

TEST_F(GstWebRtcPeerTest, CloseEndsBothSidesReads) {
  auto pair = connect();
  ASSERT_TRUE(pair.offerer.recorder->wait_open());
  ASSERT_TRUE(pair.answerer.recorder->wait_open());
  spawn_peer_close(pair.offerer.peer);
  EXPECT_TRUE(pair.offerer.recorder->wait_state(PeerConnectionState::kClosed));
  EXPECT_FALSE(run(pair.offerer.peer->receive()));
  EXPECT_FALSE(run(pair.offerer.peer->send(pattern(10, 2))));
  EXPECT_FALSE(run(pair.answerer.peer->receive()));
}

// The two peers here meet over the namespace's loopback; held to 8 Mbit/s it keeps megabytes in
// flight for seconds. Every message sent before a close arrives, and then the other side's reads
// end: the close is sent after the data, and our pipeline runs until it has gone.
TEST_F(GstWebRtcPeerTest, WhatWasSentBeforeACloseArrivesBeforeItsEndOnASlowLink) {
  auto pair = connect();
  ASSERT_TRUE(pair.offerer.recorder->wait_open());
  ASSERT_TRUE(pair.answerer.recorder->wait_open());
  auto shaped = base::run_process({"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate",
                                   "8mbit", "burst", "32kb", "latency", "20s"});
  if (!shaped || !shaped->success()) GTEST_SKIP() << "tc cannot shape the loopback here";
  struct Unshape {
    ~Unshape() { (void)base::run_process({"tc", "qdisc", "del", "dev", "lo", "root"}); }
  } unshape;

  constexpr int kMessages = 32;
  constexpr std::size_t kSize = 60000;
  auto received = asio::co_spawn(
      io(),
      [peer = pair.answerer.peer]() -> asio::awaitable<std::pair<int, int>> {
        int whole = 0;
        int wrong = 0;
        while (auto message = co_await peer->receive()) {
          if (*message == pattern(kSize, static_cast<std::uint8_t>(whole + wrong))) {
            ++whole;
          } else {
            ++wrong;
          }
        }
        co_return std::pair{whole, wrong};
      },
      asio::use_future);
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(run(pair.offerer.peer->send(pattern(kSize, static_cast<std::uint8_t>(i)))));
  }
  spawn_peer_close(pair.offerer.peer);
  // Bounded here: a lost close would leave the reader waiting for ever.
  if (received.wait_for(seconds(60)) != std::future_status::ready) {
    spawn_peer_close(pair.answerer.peer);
    ADD_FAILURE() << "the reader never learnt of the close";
  }
  EXPECT_EQ(received.get(), std::pair(kMessages, 0));
  EXPECT_TRUE(pair.offerer.recorder->wait_state(PeerConnectionState::kClosed));
}

// Peers that were connected, carried a message and were closed leave nothing of their
// pipelines: each message a bus dropped held the element that posted it, and one kept alive the
// whole pipeline (the offer set-up fuzz target grew by about 330 KB an input).
TEST_F(GstWebRtcPeerTest, ClosedPeersLeaveNoPipelineBehind) {
  if (!heap_in_use()) GTEST_SKIP() << "the allocator does not tell the heap in use";
  auto connect_echo_close = [this] {
    auto pair = connect();
    ASSERT_TRUE(pair.offerer.recorder->wait_open());
    ASSERT_TRUE(pair.answerer.recorder->wait_open());
    ASSERT_TRUE(run(pair.offerer.peer->send(pattern(60000, 3))));
    ASSERT_TRUE(run(pair.answerer.peer->receive()));
    spawn_peer_close(pair.offerer.peer);
    spawn_peer_close(pair.answerer.peer);
    EXPECT_TRUE(pair.offerer.recorder->wait_state(PeerConnectionState::kClosed));
    EXPECT_TRUE(pair.answerer.recorder->wait_state(PeerConnectionState::kClosed));
  };
  // The first pair loads GStreamer's plugins and caches.
  connect_echo_close();
  // Both closes have left the WebRTC threads once a task posted after them ran.
  run([]() -> asio::awaitable<void> { co_return; }());
  const std::size_t before = *heap_in_use();
  constexpr int kPairs = 4;
  for (int i = 0; i < kPairs; ++i) connect_echo_close();
  run([]() -> asio::awaitable<void> { co_return; }());
  const std::size_t after = *heap_in_use();
  EXPECT_LT(after, before + (1u << 20)) << "grew by " << (after - before) << " bytes";
}

TEST_F(GstWebRtcPeerTest, RemoteCandidatesAreChecked) {
  auto side = make_side(true);
  ASSERT_TRUE(side.peer);
  const std::string good = "candidate:1 1 UDP 2015363327 10.77.0.2 40000 typ host";
  for (const std::string& text : {good, std::string()}) {
    auto early = side.peer->add_remote_candidate({text, 0});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "remote description not set");
  }

  auto answerer = make_side(false);
  auto offer = run(side.peer->create_offer());
  ASSERT_TRUE(offer);
  auto answer = run(answerer.peer->create_answer(*offer));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(run(side.peer->set_remote_answer(*answer)));
  EXPECT_TRUE(side.peer->add_remote_candidate({good, 0}));
  // A multicast-DNS name is dropped, not an error.
  EXPECT_TRUE(side.peer->add_remote_candidate(
      {"candidate:2 1 udp 2113937151 0a1b2c3d-aaaa-bbbb.local 50000 typ host", 0}));
  // The peer's end of candidates.
  EXPECT_TRUE(side.peer->add_remote_candidate({"", 0}));
  for (const char* bad :
       {"candidate:", "candidate:1 1 UDP 1 10.0.0.1 1 typ",
        "candidate:1 x UDP 1 10.0.0.1 1 typ host", "candidate:1 1 SCTP 1 10.0.0.1 1 typ host",
        "candidate:1 1 UDP 1 10.0.0.1 70000 typ host", "candidate:1 1 UDP 1 10.0.0.1 1 type host",
        "candidate:1 1 UDP 1 10.0.0.1 1 typ other", "foundation 1 UDP"}) {
    SCOPED_TRACE(bad);
    auto added = side.peer->add_remote_candidate({bad, 0});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), base::ErrorKind::kInvalidData);
  }
}

// Peers made, offered and ended on several threads at once, half by a background close and
// half by dropping the last handle while ICE still gathers: no crash, no report after the end.
TEST_F(GstWebRtcPeerTest, ManyPeersStartAndEndAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> offers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto side = make_side(true);
        if (!side.peer) return;
        if (run(side.peer->create_offer())) ++offers;
        if ((round + t) % 2 == 0) spawn_peer_close(side.peer);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(offers.load(), kThreads * kRounds);
}

// The last handle of an open peer dropped while its messages still flow: the stack's own
// reports of the teardown never reach a peer that is being destroyed, each round under load.
TEST_F(GstWebRtcPeerTest, DroppingAnOpenPeerReportsNothingFromItsTeardown) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto pair = connect();
    ASSERT_TRUE(pair.offerer.recorder->wait_open());
    ASSERT_TRUE(pair.answerer.recorder->wait_open());
    auto frame = pattern(60001, 7);
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(run(pair.offerer.peer->send(frame)));
      ASSERT_TRUE(run(pair.answerer.peer->send(frame)));
    }
    for (Side* side : {&pair.offerer, &pair.answerer}) {
      const int before = side->recorder->reports();
      side->peer.reset();
      EXPECT_EQ(side->recorder->reports(), before);
    }
  }
}

// Only relayed candidates, through coturn on the veth pair, with credentials that need
// percent-encoding in the URI webrtcbin takes.
TEST_F(GstWebRtcPeerTest, RelayOnlyPeersMeetThroughTurn) {
  if (!base::find_executable("turnserver")) GTEST_SKIP() << "coturn is not installed";
  test_support::TurnServerOptions turn_options;
  turn_options.password = "p@ss/w%rd ok";
  auto turn = test_support::TurnServer::start(turn_options);
  ASSERT_TRUE(turn) << turn.error().message();

  WebRtcPeerConfig config;
  config.relay_only = true;
  config.turn_servers.push_back({turn->turn_uri(), turn_options.user, turn_options.password});
  auto pair = connect(nullptr, config);
  for (const auto& candidate : pair.offerer.recorder->candidates()) {
    EXPECT_NE(candidate.candidate.find(" typ relay"), std::string::npos) << candidate.candidate;
  }
  ASSERT_TRUE(pair.offerer.recorder->wait_open());
  ASSERT_TRUE(pair.answerer.recorder->wait_open());
  EXPECT_EQ(pair.offerer.peer->selected_pair_is_relay(), true);
  EXPECT_EQ(pair.answerer.peer->selected_pair_is_relay(), true);
  // Each side's remote description names the other's certificate.
  EXPECT_EQ(dtls_fingerprint_of(*pair.offerer.peer, false).value_or("offerer"),
            dtls_fingerprint_of(*pair.answerer.peer).value_or("answerer"));
  EXPECT_EQ(dtls_fingerprint_of(*pair.answerer.peer, false).value_or("answerer"),
            dtls_fingerprint_of(*pair.offerer.peer).value_or("offerer"));
  auto frame = pattern(60000, 9);
  ASSERT_TRUE(run(pair.offerer.peer->send(frame)));
  auto got = run(pair.answerer.peer->receive());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == frame);
}

// While it lives, UDP passes in the test namespace only to or from coturn: the peers' own
// ports come from a range of their own (coturn relays from 49152 up), and UDP between two such
// ports is dropped.
class OnlyTurnPassesUdp {
 public:
  OnlyTurnPassesUdp() {
    std::ifstream in(kPortRange);
    std::getline(in, saved_range_);
    if (saved_range_.empty() || !write_range("20000 29999")) return;
    ok_ = nft({"add", "table", "inet", kTable}) &&
          nft({"add", "chain", "inet", kTable, "output",
               "{ type filter hook output priority 0 ; policy accept ; }"}) &&
          nft({"add", "rule", "inet", kTable, "output", "udp", "sport", "20000-29999", "udp",
               "dport", "20000-29999", "drop"});
  }
  ~OnlyTurnPassesUdp() {
    (void)nft({"delete", "table", "inet", kTable});
    if (!saved_range_.empty()) (void)write_range(saved_range_);
  }
  OnlyTurnPassesUdp(const OnlyTurnPassesUdp&) = delete;
  OnlyTurnPassesUdp& operator=(const OnlyTurnPassesUdp&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kPortRange = "/proc/sys/net/ipv4/ip_local_port_range";
  static constexpr const char* kTable = "pelvantor_webrtc_test";
  static bool write_range(const std::string& range) {
    std::ofstream out(kPortRange);
    out << range << "\n";
    return static_cast<bool>(out.flush());
  }
  static bool nft(std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    auto ran = base::run_process(args);
    return ran && ran->success();
  }
  std::string saved_range_;
  bool ok_ = false;
};

// Peers free to take any candidate, both given the TURN server: they meet directly, until the
// namespace drops UDP not to or from coturn; then only the relay carries them.
TEST_F(GstWebRtcPeerTest, DroppedDirectUdpLeavesTheRelay) {
  if (!base::find_executable("turnserver")) GTEST_SKIP() << "coturn is not installed";
  if (!base::find_executable("nft")) GTEST_SKIP() << "nftables is not installed";
  test_support::TurnServerOptions turn_options;
  auto turn = test_support::TurnServer::start(turn_options);
  ASSERT_TRUE(turn) << turn.error().message();
  WebRtcPeerConfig config;
  config.turn_servers.push_back({turn->turn_uri(), turn_options.user, turn_options.password});
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "direct UDP dropped" : "direct UDP passes");
    std::optional<OnlyTurnPassesUdp> rules;
    if (dropped) {
      rules.emplace();
      ASSERT_TRUE(rules->ok());
    }
    auto pair = connect(nullptr, config);
    ASSERT_TRUE(pair.offerer.recorder->wait_open());
    ASSERT_TRUE(pair.answerer.recorder->wait_open());
    EXPECT_EQ(pair.offerer.peer->selected_pair_is_relay(), dropped);
    EXPECT_EQ(pair.answerer.peer->selected_pair_is_relay(), dropped);
    auto frame = pattern(60001, 11);
    ASSERT_TRUE(run(pair.offerer.peer->send(frame)));
    auto got = run(pair.answerer.peer->receive());
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == frame);
  }
}

TEST(DtlsCertificateTest, FreshP256CertificatesAndTheirFingerprints) {
  auto first = generate_dtls_certificate();
  auto second = generate_dtls_certificate();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->fingerprint, second->fingerprint);
  EXPECT_EQ(first->fingerprint.size(), 32u * 3 - 1);
  auto der = certificate_der_from_pem(first->pem);
  ASSERT_TRUE(der);
  EXPECT_EQ(*der, first->der);
  EXPECT_NE(first->pem.find("PRIVATE KEY"), std::string::npos);
  auto upper = certificate_fingerprint(first->der, "SHA-256");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, first->fingerprint);
  std::string lower = first->fingerprint;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(fingerprints_equal(lower, first->fingerprint));
  EXPECT_FALSE(fingerprints_equal(lower, second->fingerprint));
  EXPECT_EQ(certificate_fingerprint(first->der, "sha-1").value_or("").size(), 20u * 3 - 1);
  EXPECT_FALSE(certificate_fingerprint(first->der, "md5"));
}

}  // namespace
}  // namespace vqz_common::webrtc
