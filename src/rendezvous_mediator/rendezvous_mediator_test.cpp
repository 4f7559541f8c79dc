#include "src/rendezvous_mediator/rendezvous_mediator.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/socket_addr.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"
#include "src/common/udp_punch.h"
#include "src/kcp_stream/kcp_stream.h"
#include "src/rendezvous_mediator/id_server_fixture.h"
#include "src/rendezvous_mediator/mediator_state.h"
#include "src/rendezvous_mediator/webrtc_answer.h"

namespace libquorvane::rendezvous_mediator {
namespace {

namespace config = vqz_common::config;
using testing::FakeIdServer;
using testing::Received;
using testing::registration_script;
using vqz_common::log::LogCapture;
using Case = vqz::RendezvousMessage::UnionCase;
using Result = vqz::RegisterPkResponse_Result;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

class FakeRequests final : public MediatorRequests {
 public:
  asio::awaitable<base::Result<void>> relay(RelayRequest request,
                                            RendezvousServerInfo rendezvous) override {
    {
      std::lock_guard lock(mutex);
      relays.push_back(request);
      servers.push_back(rendezvous);
    }
    cv.notify_all();
    asio::steady_timer hold(co_await asio::this_coro::executor);
    hold.expires_after(hold_relay);
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return base::Result<void>{};
  }
  // Records the stream and answers its first frame with the same bytes, then holds the stream
  // while the peer has more to say (a KCP stream dropped at once would take the unsent answer
  // with it) and counts it as finished.
  asio::awaitable<base::Result<void>> peer_stream(
      std::optional<vqz::ControlPermissions> permissions, FramedStream stream,
      asio::ip::tcp::endpoint peer, bool secure) override {
    {
      std::lock_guard lock(mutex);
      streams.push_back(PeerStream{permissions, peer, secure});
    }
    cv.notify_all();
    auto frame = co_await stream.recv_timeout(5000);
    if (!frame) co_return std::unexpected(frame.error());
    if (!*frame) co_return base::make_error("no frame");
    if (auto sent =
            co_await stream.send(std::span<const std::uint8_t>((*frame)->data(), (*frame)->size()));
        !sent) {
      co_return sent;
    }
    while (true) {
      auto more = co_await stream.recv_timeout(300);
      if (!more || !*more) break;
    }
    {
      std::lock_guard lock(mutex);
      ++streams_finished;
    }
    cv.notify_all();
    co_return base::Result<void>{};
  }

  std::size_t relay_count(std::size_t at_least, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, timeout, [&] { return relays.size() >= at_least; });
    return relays.size();
  }

  struct PeerStream {
    std::optional<vqz::ControlPermissions> permissions;
    asio::ip::tcp::endpoint peer;
    bool secure = false;
  };
  std::size_t stream_count(std::size_t at_least, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, timeout, [&] { return streams.size() >= at_least; });
    return streams.size();
  }
  bool streams_all_finished(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return streams_finished == streams.size(); });
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<PeerStream> streams;
  std::size_t streams_finished = 0;
  std::vector<RelayRequest> relays;
  std::vector<RendezvousServerInfo> servers;
  std::chrono::milliseconds hold_relay{0};
};

class MediatorTest : public config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    LogCapture::get().take();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    state_.set_stop(true);
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
    }
    if (server_) server_->close();
    server_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
    ConfigFixture::TearDown();
  }

  FakeIdServer& server(bool secure = true) {
    if (server_) server_->close();
    server_ = std::make_shared<FakeIdServer>(io_, secure);
    server_->start();
    return *server_;
  }
  void start(const std::string& address) {
    done_ =
        asio::co_spawn(io_, rendezvous_mediator_run(address, min_, requests_, state_, settings_),
                       asio::use_future);
  }
  bool ended(std::chrono::milliseconds timeout = 10s) {
    return done_.wait_for(timeout) == std::future_status::ready;
  }
  static std::size_t errors_logged(const std::vector<std::string>& lines) {
    return LogCapture::count(lines, kMediatorErrorPrefix);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<FakeIdServer> server_;
  base::FakeClock clock_;
  MinCycleDurationHandle min_ = std::make_shared<MinCycleDuration>();
  std::shared_ptr<FakeRequests> requests_ = std::make_shared<FakeRequests>();
  OnlineTimes online_times_;
  MediatorState state_;
  const vqz_common::transport::Connector connector_;
  MediatorSettings settings_{.clock = &clock_,
                             .connector = &connector_,
                             .online_times = &online_times_,
                             .stream_threads = &vqz_common::transport::test_stream_threads()};
  std::future<void> done_;
};

// A fresh device registers its key on a secured link; what the server answers decides what the
// device records.
TEST_F(MediatorTest, KeyRegistrationAnswers) {
  struct Row {
    Result result;
    bool confirmed;
    bool deployment_required;
    std::string error_slot;
    bool mismatch_remembered;
  };
  const Row rows[] = {
      {Result::OK, true, false, "", false},
      {Result::NOT_DEPLOYED, false, true, kNotDeployedText, false},
      // Only a successful registration clears the slot.
      {Result::UUID_MISMATCH, false, false, "earlier failure", true},
      {Result::TOO_FREQUENT, false, false, "earlier failure", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(vqz::enum_name(row.result)));
    config::set_key_confirmed(false);
    state_.set_connection_error("earlier failure");
    state_.set_deployment_required(row.result == Result::OK);
    state_.set_uuid_mismatch_server("");
    state_.set_time_stamp(std::nullopt);
    state_.clear_flags();
    auto& id_server = server();
    id_server.set_script(registration_script(row.result, 0, /*request_pk=*/true));
    start(id_server.address());

    auto pk = id_server.wait_for_case(Case::kRegisterPk);
    ASSERT_TRUE(pk);
    EXPECT_TRUE(pk->secured);
    EXPECT_EQ(pk->msg.register_pk().id, config::get_id());
    const auto key = config::get_key_pair().public_key;
    EXPECT_EQ(
        std::vector<std::uint8_t>(pk->msg.register_pk().pk.begin(), pk->msg.register_pk().pk.end()),
        std::vector<std::uint8_t>(key.begin(), key.end()));
    EXPECT_FALSE(pk->msg.register_pk().uuid.empty());

    // The next keep-alive is a RegisterPeer unless the key still has to be registered.
    clock_.advance(std::chrono::milliseconds(kKeepAliveMs));
    auto next = id_server.wait_for(
        [](const Received& r) { return r.msg.has_register_peer() || r.msg.has_register_pk(); }, 10s,
        id_server.received_count());
    ASSERT_TRUE(next);
    // The server asks for the key with every RegisterPeerResponse: after a UUID mismatch the
    // mediator no longer offers it to that server.
    if (row.mismatch_remembered) {
      EXPECT_TRUE(next->msg.has_register_peer());
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(id_server.count(Case::kRegisterPk), 1u);
    }
    EXPECT_EQ(config::get_key_confirmed(), row.confirmed);
    EXPECT_EQ(config::get_host_key_confirmed(id_server.address()), row.confirmed);
    EXPECT_EQ(state_.deployment_required(), row.deployment_required);
    EXPECT_EQ(state_.connection_error(), row.error_slot);
    EXPECT_EQ(state_.uuid_mismatch_server() == id_server.address(), row.mismatch_remembered);
    EXPECT_GT(online_times_.latest(), 0);

    state_.set_stop(true);
    ASSERT_TRUE(ended());
    done_.get();
  }
}

// A confirmed device only keeps its ID alive, at the period the server announced.
TEST_F(MediatorTest, ConfirmedDeviceSendsRegisterPeerAtThePeriod) {
  auto& id_server = server();
  config::set_key_confirmed(true);
  config::set_host_key_confirmed(id_server.address(), true);
  id_server.set_script(registration_script(Result::OK));
  start(id_server.address());
  ASSERT_TRUE(id_server.wait_for_case(Case::kRegisterPeer));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(id_server.count(Case::kRegisterPeer), 1u);  // the fake clock has not moved
  clock_.advance(std::chrono::milliseconds(kKeepAliveMs));
  ASSERT_TRUE(id_server.wait_for_case(Case::kRegisterPeer, 10s, 1));
  EXPECT_EQ(id_server.count(Case::kRegisterPk), 0u);
  EXPECT_EQ(state_.connection_error(), "");
}

// Silence: three unanswered registrations (3 s, then 6 s, then 12 s of waiting) end the
// session with one error line, the stop flag and the error slot set.
TEST_F(MediatorTest, SilentServerEndsTheCycleWithOneErrorLine) {
  auto& id_server = server();
  start(id_server.address());
  ASSERT_TRUE(id_server.wait_for_case(Case::kRegisterPk));
  for (auto wait : {3000ms, 6000ms, 12000ms}) {
    EXPECT_FALSE(ended(200ms));
    clock_.advance(wait);
  }
  ASSERT_TRUE(ended());
  EXPECT_EQ(id_server.count(Case::kRegisterPk), 3u);
  EXPECT_TRUE(state_.should_stop());
  auto lines = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(lines, std::string(kMediatorErrorPrefix) + kNoAnswerError), 1u);
  EXPECT_EQ(state_.connection_error(), kNoAnswerError);
  EXPECT_EQ(min_->get(), kMinCycleDurationMs);
}

// A server that is gone: each cycle logs one error line and sets the stop flag; a cycle after
// "10054"/"11001" is short.
TEST_F(MediatorTest, UnreachableServerErrorsOncePerCycle) {
  std::string address;
  {
    auto& id_server = server();
    address = id_server.address();
    id_server.close();
  }
  server_.reset();
  std::this_thread::sleep_for(100ms);  // the close runs on the io thread
  for (int cycle = 0; cycle < 2; ++cycle) {
    state_.clear_flags();
    start(address);
    ASSERT_TRUE(ended());
    EXPECT_TRUE(state_.should_stop());
    EXPECT_EQ(errors_logged(LogCapture::get().take()), 1u);
  }
  EXPECT_EQ(min_->get(), kMinCycleDurationMs);

  vqz_common::transport::Connector reset_connector(vqz_common::transport::ConnectTransports{
      .resolve = [](std::string_view) -> asio::awaitable<base::Result<std::vector<tcp::endpoint>>> {
        co_return base::make_error("failed to look up address (os error 11001)");
      }});
  settings_.connector = &reset_connector;
  state_.clear_flags();
  start("unresolvable.invalid");
  ASSERT_TRUE(ended());
  EXPECT_EQ(min_->get(), kShortCycleDurationMs);
}

// The stop flag ends a mediator that waits for the key exchange and one that is registered.
TEST_F(MediatorTest, StopFlagEndsEveryWait) {
  // A server that accepts and never speaks: the mediator waits in the key exchange.
  asio::ip::tcp::acceptor silent(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  start("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended(0ms));
  state_.set_stop(true);
  EXPECT_TRUE(ended(2s));
  EXPECT_EQ(errors_logged(LogCapture::get().take()), 0u);

  state_.clear_flags();
  auto& id_server = server();
  id_server.set_script(registration_script(Result::OK));
  start(id_server.address());
  ASSERT_TRUE(id_server.wait_for_case(Case::kRegisterPk));
  state_.set_stop(true);
  EXPECT_TRUE(ended(2s));
  EXPECT_EQ(errors_logged(LogCapture::get().take()), 0u);
}

vqz::RendezvousMessage relay_request(std::uint64_t permissions) {
  vqz::RendezvousMessage msg;
  auto& relay = msg.mut_request_relay();
  relay.uuid = "pairing-token";
  relay.relay_server = "relay.example:21117";
  relay.secure = true;
  relay.socket_addr =
      base::proto::Bytes(std::span<const std::uint8_t>(vqz_common::transport::mangle_socket_addr(
          tcp::endpoint(asio::ip::make_address("192.0.2.7"), 4000))));
  relay.control_permissions.mut().permissions = permissions;
  return msg;
}

// Relay requests reach the relay acceptance; permission overrides that switch something on
// survive only a secured link.
TEST_F(MediatorTest, RelayRequestsCarryAdmittedPermissions) {
  // Slot 0 on (2), slot 1 off (1), slot 2 on (2).
  const std::uint64_t asked = 2 | (1 << 2) | (2 << 4);
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secured" : "in the clear");
    state_.clear_flags();
    requests_ = std::make_shared<FakeRequests>();
    auto& id_server = server(secure);
    id_server.set_script(registration_script(Result::OK));
    start(id_server.address());
    ASSERT_TRUE(id_server.wait_for_case(Case::kRegisterPk));
    id_server.push(relay_request(asked));
    ASSERT_EQ(requests_->relay_count(1), 1u);
    const auto& request = requests_->relays[0];
    EXPECT_EQ(request.uuid, "pairing-token");
    EXPECT_EQ(request.relay_server, "relay.example:21117");
    EXPECT_TRUE(request.secure);
    EXPECT_FALSE(request.initiate);
    ASSERT_TRUE(request.control_permissions);
    EXPECT_EQ(request.control_permissions->permissions, secure ? asked : (1u << 2));
    EXPECT_EQ(requests_->servers[0].host, id_server.address());
    EXPECT_TRUE(requests_->servers[0].address_is_ipv4);
    state_.set_stop(true);
    ASSERT_TRUE(ended());
  }
}

// Punch holes and local-address requests are answered on fresh links of their own.
TEST_F(MediatorTest, PunchHoleAndLocalAddressAnsweredOnFreshLinks) {
  auto& id_server = server();
  id_server.set_script(registration_script(Result::OK));
  start(id_server.address());
  ASSERT_TRUE(id_server.wait_for_case(Case::kRegisterPk));
  const auto peer_bytes = vqz_common::transport::mangle_socket_addr(
      tcp::endpoint(asio::ip::make_address("198.51.100.4"), 5000));

  vqz::RendezvousMessage punch;
  punch.mut_punch_hole().socket_addr =
      base::proto::Bytes(std::span<const std::uint8_t>(peer_bytes));
  punch.mut_punch_hole().relay_server = "relay.example";
  id_server.push(punch);
  auto sent = id_server.wait_for_case(Case::kPunchHoleSent);
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->link, 0);
  EXPECT_TRUE(sent->secured);
  EXPECT_EQ(sent->msg.punch_hole_sent().id, config::get_id());
  EXPECT_EQ(sent->msg.punch_hole_sent().relay_server, "relay.example");
  EXPECT_EQ(std::vector<std::uint8_t>(sent->msg.punch_hole_sent().socket_addr.begin(),
                                      sent->msg.punch_hole_sent().socket_addr.end()),
            peer_bytes);

  vqz::RendezvousMessage fetch;
  fetch.mut_fetch_local_addr().socket_addr =
      base::proto::Bytes(std::span<const std::uint8_t>(peer_bytes));
  id_server.push(fetch);
  auto local = id_server.wait_for_case(Case::kLocalAddr);
  ASSERT_TRUE(local);
  EXPECT_NE(local->link, 0);
  const auto& addr = local->msg.local_addr().local_addr;
  EXPECT_EQ(vqz_common::transport::unmangle_socket_addr(
                std::span<const std::uint8_t>(addr.data(), addr.size()))
                .address()
                .to_string(),
            "127.0.0.1");
  EXPECT_EQ(local->msg.local_addr().id, config::get_id());
}

// The controlling side of a punch on loopback: learns the host's address from its first probe,
// runs the same punch step, opens KCP and gets back the frame it sends. Gives the bytes echoed, or
// an error (also when no probe comes within the time-out).
asio::awaitable<base::Result<std::string>> controlling_punch(std::shared_ptr<udp::socket> socket) {
  std::array<std::uint8_t, 64> probe{};
  udp::endpoint host;
  asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
  auto first = co_await (
      socket->async_receive_from(asio::buffer(probe), host, asio::as_tuple(asio::use_awaitable)) ||
      limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return base::make_error("no probe from the host");
  if (auto [ec, n] = std::get<0>(first); ec) co_return base::make_error(ec.message());
  boost::system::error_code ec;
  socket->connect(host, ec);
  if (ec) co_return base::make_error(ec.message());
  auto punched = co_await common::udp_punch_handshake(socket, false);
  if (!punched) co_return std::unexpected(punched.error());
  kcp_stream::KcpStreamSetup setup;
  setup.role = kcp_stream::KcpRole::kConnect;
  auto stream = co_await kcp_stream::make_kcp_framed_stream(socket, host, std::move(setup));
  if (!stream) co_return std::unexpected(stream.error());
  const std::string hello = "over kcp";
  if (auto sent = co_await stream->send(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
      !sent) {
    co_return std::unexpected(sent.error());
  }
  auto echo = co_await stream->recv_timeout(5000);
  if (!echo) co_return std::unexpected(echo.error());
  if (!*echo) co_return base::make_error("no echo");
  co_return std::string(reinterpret_cast<const char*>((*echo)->data()), (*echo)->size());
}

// Where "enable-udp-punch" allows it, a punch goes on after PunchHoleSent: the UDP path is opened
// toward the requester's port, and the KCP stream over it reaches the stream acceptance with the
// key exchange and the admitted overrides. Otherwise no datagram goes out. A WebRTC offer that is
// no endpoint string is declined: the punch's answer carries none.
TEST_F(MediatorTest, PunchHoleOpensKcpWhereUdpPunchIsAllowed) {
  const std::uint64_t asked = 2 | (1 << 2);  // slot 0 on, slot 1 off
  for (const char* option : {"Y", "N"}) {
    SCOPED_TRACE(std::string("enable-udp-punch ") + option);
    const bool allowed = std::string_view(option) == "Y";
    state_.clear_flags();
    config::set_local_option("enable-udp-punch", option);
    requests_ = std::make_shared<FakeRequests>();
    auto socket = std::make_shared<udp::socket>(io_);
    socket->open(udp::v4());
    socket->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = socket->local_endpoint().port();
    auto& id_server = server();
    id_server.set_script(registration_script(Result::OK));
    start(id_server.address());
    ASSERT_TRUE(id_server.wait_for_case(Case::kRegisterPk));

    auto controlling = asio::co_spawn(io_, controlling_punch(socket), asio::use_future);
    vqz::RendezvousMessage punch;
    auto& hole = punch.mut_punch_hole();
    hole.socket_addr =
        base::proto::Bytes(std::span<const std::uint8_t>(vqz_common::transport::mangle_socket_addr(
            tcp::endpoint(asio::ip::address_v4::loopback(), port))));
    hole.udp_port = port;
    hole.control_permissions.mut().permissions = asked;
    hole.webrtc_sdp_offer = "v=0";
    id_server.push(punch);
    auto sent = id_server.wait_for_case(Case::kPunchHoleSent);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->msg.punch_hole_sent().webrtc_sdp_answer.empty());

    if (allowed) {
      ASSERT_EQ(controlling.wait_for(15s), std::future_status::ready);
      auto echoed = controlling.get();
      ASSERT_TRUE(echoed) << echoed.error().message();
      EXPECT_EQ(*echoed, "over kcp");
      ASSERT_EQ(requests_->stream_count(1), 1u);
      const auto& stream = requests_->streams[0];
      EXPECT_TRUE(stream.secure);
      EXPECT_EQ(stream.peer.address(), asio::ip::address_v4::loopback());
      ASSERT_TRUE(stream.permissions);
      EXPECT_EQ(stream.permissions->permissions, asked);
      EXPECT_TRUE(requests_->streams_all_finished());
    } else {
      EXPECT_EQ(controlling.wait_for(500ms), std::future_status::timeout);
      EXPECT_EQ(requests_->stream_count(0, 0ms), 0u);
    }
    state_.set_stop(true);
    ASSERT_TRUE(ended());
    asio::post(io_, [socket] { socket->close(); });
    if (!allowed) {
      ASSERT_EQ(controlling.wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(controlling.get());
    }
  }
}

// A WebRTC offer is answered in PunchHoleSent by a relay-only answering stream (the offer asks
// for no other candidates) and counts as in flight until its peer connection failed and was
// closed; with 16 in flight, and on a link the key exchange did not secure, offers are declined
// and the punch goes out without an answer.
TEST_F(MediatorTest, WebRtcOfferAnsweredInPunchHoleSentOrDeclined) {
  namespace wr = vqz_common::webrtc;
  std::mutex mutex;
  std::vector<std::shared_ptr<wr::FakeWebRtcPeer>> peers;
  std::vector<wr::WebRtcPeerConfig> configs;
  wr::WebRtcSetupEnvironment env;
  env.create_peer =
      [&](const wr::WebRtcPeerConfig& config, std::shared_ptr<wr::WebRtcPeerObserver> observer,
          boost::asio::any_io_executor executor) -> base::Result<std::shared_ptr<wr::WebRtcPeer>> {
    auto peer = std::make_shared<wr::FakeWebRtcPeer>(
        std::move(observer), executor,
        "v=0\r\ns=-\r\na=fingerprint:sha-256 5A:5B\r\nm=application 9 UDP/DTLS/SCTP x\r\n");
    std::lock_guard lock(mutex);
    peers.push_back(peer);
    configs.push_back(config);
    return peer;
  };
  env.get_option = [](std::string_view) { return std::string(); };
  wr::set_webrtc_setup_environment(std::move(env));
  const auto offer = wr::build_webrtc_endpoint(
      {wr::SdpType::kOffer,
       "v=0\r\ns=-\r\na=fingerprint:sha-256 0F:1E\r\nm=application 9 UDP/DTLS/SCTP x\r\n"},
      true);
  ASSERT_TRUE(offer);
  const auto peer_bytes = vqz_common::transport::mangle_socket_addr(
      tcp::endpoint(asio::ip::make_address("198.51.100.4"), 5000));
  auto punch_with_offer = [&] {
    vqz::RendezvousMessage punch;
    punch.mut_punch_hole().socket_addr =
        base::proto::Bytes(std::span<const std::uint8_t>(peer_bytes));
    punch.mut_punch_hole().webrtc_sdp_offer = *offer;
    return punch;
  };
  config::set_local_option("enable-udp-punch", "N");

  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secured" : "in the clear");
    state_.clear_flags();
    auto& id_server = server(secure);
    id_server.set_script(registration_script(Result::OK));
    start(id_server.address());
    ASSERT_TRUE(id_server.wait_for_case(Case::kRegisterPk));
    LogCapture::get().clear();

    id_server.push(punch_with_offer());
    auto sent = id_server.wait_for_case(Case::kPunchHoleSent);
    ASSERT_TRUE(sent);
    const std::string answer(sent->msg.punch_hole_sent().webrtc_sdp_answer);
    if (secure) {
      EXPECT_TRUE(answer.starts_with("webrtc://")) << answer;
      auto all = wr::endpoint_allows_all_candidates(answer);
      ASSERT_TRUE(all);
      EXPECT_FALSE(*all);
      std::lock_guard lock(mutex);
      ASSERT_EQ(configs.size(), 1u);
      EXPECT_TRUE(configs[0].relay_only);
      EXPECT_FALSE(configs[0].offerer);
      EXPECT_EQ(answers_in_flight().value(), 1u);

      // Fifteen more in flight: the next offer is declined, once, and answered without WebRTC.
      std::size_t seen = 0;
      for (int i = 0; i < 15; ++i) ASSERT_TRUE(answers_in_flight().try_add(seen));
      const std::size_t before = id_server.received_count();
      id_server.push(punch_with_offer());
      auto declined = id_server.wait_for_case(Case::kPunchHoleSent, 10s, before);
      ASSERT_TRUE(declined);
      EXPECT_TRUE(declined->msg.punch_hole_sent().webrtc_sdp_answer.empty());
      EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                                  "declined a WebRTC offer: 16 answerers already in flight"),
                1u);
      for (int i = 0; i < 15; ++i) answers_in_flight().remove();
      // The answer's peer connection fails: closed, and no longer in flight.
      peers[0]->report_state(wr::PeerConnectionState::kFailed);
      EXPECT_TRUE(peers[0]->wait_closed(10s));
      for (int i = 0; i < 2000 && answers_in_flight().value() != 0; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(answers_in_flight().value(), 0u);
    } else {
      EXPECT_TRUE(answer.empty());
      EXPECT_EQ(answers_in_flight().value(), 0u);
      EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                                  "declined a WebRTC offer: the link to the ID server is not "
                                  "secured"),
                1u);
    }
    EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "left unanswered"), 0u);
    state_.set_stop(true);
    ASSERT_TRUE(ended());
  }
  wr::set_webrtc_setup_environment({});
}

// Bytes that are no message, and messages nobody asked for, are dropped; the session goes on.
TEST_F(MediatorTest, BadFramesAreDroppedAndTheSessionGoesOn) {
  auto& id_server = server();
  id_server.set_script(registration_script(Result::OK));
  start(id_server.address());
  ASSERT_TRUE(id_server.wait_for_case(Case::kRegisterPk));
  id_server.push_raw({0xff, 0xff, 0xff, 0xff, 0x0f, 0x01});
  id_server.push_raw({0xc3, 0x28, 0xa0, 0xa1});  // not UTF-8 either
  vqz::RendezvousMessage stray;
  stray.mut_key_exchange().version = 7;
  id_server.push(stray);
  id_server.push(relay_request(0));
  EXPECT_EQ(requests_->relay_count(1), 1u);
  EXPECT_FALSE(ended(0ms));
  auto lines = LogCapture::get().take();
  EXPECT_GE(LogCapture::count(lines, "Dropped a frame from the ID server"), 1u);
  EXPECT_EQ(errors_logged(lines), 0u) << LogCapture::get().text();
}

// A frame above the limit ends the link rather than being buffered.
TEST_F(MediatorTest, OversizedFrameEndsTheLink) {
  auto& id_server = server(false);
  id_server.set_script(registration_script(Result::OK));
  start(id_server.address());
  ASSERT_TRUE(id_server.wait_for_case(Case::kRegisterPk));
  id_server.push_raw(std::vector<std::uint8_t>(kMaxServerFrame + 1, 0x0a));
  ASSERT_TRUE(ended());
  EXPECT_EQ(errors_logged(LogCapture::get().take()), 1u);
}

// Requests beyond the cap are dropped while the earlier ones still run.
TEST_F(MediatorTest, RequestTasksAreBounded) {
  settings_.max_request_tasks = 2;
  requests_->hold_relay = 60s;
  auto& id_server = server();
  id_server.set_script(registration_script(Result::OK));
  start(id_server.address());
  ASSERT_TRUE(id_server.wait_for_case(Case::kRegisterPk));
  for (int i = 0; i < 5; ++i) id_server.push(relay_request(0));
  EXPECT_EQ(requests_->relay_count(2), 2u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests_->relay_count(2), 2u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Too many requests"), 1u);
  state_.set_stop(true);
  ASSERT_TRUE(ended());
  io_.stop();  // the held relay tasks end with the runtime
}

TEST(ControlPermissions, SlotsAndAdmission) {
  vqz::ControlPermissions permissions;
  // slot 0: 1 (off), slot 1: 2 (on), slot 2: 3 (neither), slot 31: 2 (on).
  permissions.permissions = 1 | (2 << 2) | (3 << 4) | (std::uint64_t{2} << 62);
  EXPECT_EQ(control_permission_slot(permissions, 0), false);
  EXPECT_EQ(control_permission_slot(permissions, 1), true);
  EXPECT_EQ(control_permission_slot(permissions, 2), std::nullopt);
  EXPECT_EQ(control_permission_slot(permissions, 3), std::nullopt);
  EXPECT_EQ(control_permission_slot(permissions, 31), true);
  EXPECT_EQ(control_permission_slot(permissions, 32), std::nullopt);
  EXPECT_EQ(admitted_control_permissions(permissions, true).permissions, permissions.permissions);
  EXPECT_EQ(admitted_control_permissions(permissions, false).permissions, 1u | (3u << 4));
}

}  // namespace
}  // namespace libquorvane::rendezvous_mediator
