#include "src/port_forward/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/recording_transport_test_support.h"
#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"
#include "libs/vqz_common/webrtc/fragments.h"
#include "libs/vqz_common/webrtc/webrtc_events.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_transport.h"
#include "src/client/interfaces/fake_session_ui.h"
#include "src/port_forward_mux/frames.h"
#include "src/server/port_forward_mux/multiplexer.h"
#include "tests/support/echo_target.h"

namespace libquorvane::port_forward {
namespace {

namespace asio = boost::asio;
namespace mux = ::libquorvane::port_forward_mux;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vqz_common::transport::testing::tcp_pair;
using vqz_common::transport::testing::tcp_session_stream;
namespace webrtc = vqz_common::webrtc;

// One end of a WebRTC data channel on a fake peer connection.
struct WebRtcEnd {
  std::shared_ptr<webrtc::FakeWebRtcPeer> peer;
  webrtc::WebRtcStream stream;
};

WebRtcEnd webrtc_end(bool offerer) {
  auto executor = *webrtc::webrtc_io_executor();
  auto gate = std::make_shared<webrtc::ConnectionGate>();
  auto candidates = vqz_common::runtime::make_unbounded_channel<std::string>(executor);
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  auto events = std::make_shared<webrtc::StreamEvents>(executor, gate, offerer, disconnected,
                                                       std::move(candidates.sender));
  auto peer = std::make_shared<webrtc::FakeWebRtcPeer>(
      events, executor,
      "v=0\r\ns=-\r\na=fingerprint:sha-256 AB:CD\r\nm=application 9 UDP/DTLS/SCTP x\r\n");
  events->attach(peer);
  auto stream = webrtc::make_webrtc_stream(peer, gate, std::move(candidates.receiver), disconnected,
                                           "AB:CD", "webrtc://", 0, false, offerer);
  return WebRtcEnd{std::move(peer), std::move(stream)};
}

// An open data channel between two fake peer connections: the first stream offers (this side),
// the second answers (the scripted peer, which takes messages of any size).
std::pair<FramedStream, FramedStream> webrtc_pair() {
  auto offer = webrtc_end(true);
  auto answer = webrtc_end(false);
  offer.peer->link(answer.peer);
  answer.peer->link(offer.peer);
  offer.peer->report_open();
  EXPECT_TRUE(answer.peer->report_incoming_channel({"bootstrap", true, -1, -1}));
  answer.peer->report_open();
  webrtc::set_webrtc_max_message_size(answer.stream, webrtc::kMaxWebRtcMessage);
  return {webrtc::make_webrtc_framed_stream(std::move(offer.stream)),
          webrtc::make_webrtc_framed_stream(std::move(answer.stream))};
}

// What the scripted peer does in one session.
struct PeerScript {
  bool announces_mux = false;
  std::string login_error;   // refuse the login with this text
  bool silent = false;       // never answer
  int probes = 0;            // test-delay probes before the peer's information, 300 ms apart
  std::size_t displays = 0;  // displays the peer's information lists
  // A multiplexed session's first frame after the login: a refused channel with a text of this
  // many bytes (none when 0).
  std::size_t refusal_bytes = 0;
};

// What one scripted session saw.
struct PeerRecord {
  std::optional<vqz::LoginRequest> login;
  std::vector<std::size_t> frame_sizes;  // the classic forward's frames, in order
};

// The controlled side as a script: a challenge, the login request, then the peer's information;
// a classic session echoes every frame, a multiplexed one runs the real multiplexer.
class ScriptedPeers {
 public:
  explicit ScriptedPeers(asio::thread_pool& pool, std::uint16_t target_port)
      : pool_(pool), target_port_(target_port) {}

  // Streams without session keys (a peer without end-to-end encryption).
  std::atomic<bool> unkeyed{false};
  // Sessions over a WebRTC data channel instead of framed TCP.
  std::atomic<bool> webrtc{false};
  // The ID server the connection start names for the health-check link (none when empty).
  std::string rendezvous_server;

  client::ClientConnect connect() {
    return [this](client::Session&, std::string,
                  std::string) -> asio::awaitable<base::Result<client::ClientConnection>> {
      std::size_t index;
      PeerScript script;
      {
        std::lock_guard lock(mutex_);
        index = records_.size();
        records_.emplace_back();
        script = index < scripts_.size() ? scripts_[index] : default_script;
      }
      auto strand = asio::make_strand(pool_);
      client::ClientConnection c;
      if (webrtc) {
        auto [ours, theirs] = webrtc_pair();
        asio::co_spawn(strand, serve(std::move(theirs), script, index), asio::detached);
        c.stream = std::move(ours);
        c.label = "WebRTC";
      } else {
        auto [ours, theirs] = tcp_pair(pool_);
        // Both ends share one key unless the peer runs unencrypted.
        auto wrap = [this](tcp::socket socket) {
          return tcp_session_stream(std::move(socket), !unkeyed);
        };
        asio::co_spawn(strand, serve(wrap(std::move(theirs)), script, index), asio::detached);
        c.stream = wrap(std::move(ours));
        c.label = "TCP";
      }
      c.rendezvous_server = rendezvous_server;
      co_return c;
    };
  }

  void set_target(std::uint16_t port) { target_port_ = port; }

  std::size_t sessions() {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  PeerRecord record(std::size_t i) {
    std::lock_guard lock(mutex_);
    return records_.at(i);
  }
  bool wait_logins(std::size_t n, std::chrono::milliseconds within = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, within, [&] {
      std::size_t seen = 0;
      for (auto& r : records_) seen += r.login ? 1 : 0;
      return seen >= n;
    });
  }

  std::vector<PeerScript> scripts_;
  PeerScript default_script;
  // The peer's information waits until this is set.
  std::atomic<bool> release_peer_info{true};
  std::atomic<bool> stop_all{false};

 private:
  asio::awaitable<void> serve(FramedStream stream, PeerScript script, std::size_t index) {
    auto executor = co_await asio::this_coro::executor;
    vqz::Message hash;
    hash.mut_hash().salt = "salt";
    hash.mut_hash().challenge = "challenge";
    if (!script.silent) (void)co_await stream.send(base::proto::message_write_to_bytes(hash));
    vqz::LoginRequest login;
    for (;;) {
      auto frame = co_await stream.next();
      if (!frame || !*frame) co_return;
      auto m = base::proto::parse_message_from_bytes(**frame);
      if (m && m->has_login_request()) {
        login = m->login_request();
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      records_[index].login = login;
      cv_.notify_all();
    }
    if (script.silent) {
      while (true) {
        auto frame = co_await stream.next();
        if (!frame || !*frame) co_return;
      }
    }
    vqz::Message answer;
    if (!script.login_error.empty()) {
      answer.mut_login_response().set_error(script.login_error);
      (void)co_await stream.send(base::proto::message_write_to_bytes(answer));
      while (true) {
        auto frame = co_await stream.next();
        if (!frame || !*frame) co_return;
      }
    }
    asio::steady_timer pause(executor);
    for (int i = 0; i < script.probes; ++i) {
      pause.expires_after(300ms);
      co_await pause.async_wait(asio::use_awaitable);
      vqz::Message probe;
      probe.mut_test_delay().time = i;
      (void)co_await stream.send(base::proto::message_write_to_bytes(probe));
    }
    while (!release_peer_info.load()) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto& info = answer.mut_login_response().mut_peer_info();
    info.username = "peer";
    if (script.announces_mux) info.features.mut().port_forward_mux = true;
    vqz::DisplayInfo display;
    display.width = 1920;
    display.height = 1080;
    info.displays.assign(script.displays, display);
    (void)co_await stream.send(base::proto::message_write_to_bytes(answer));

    if (script.announces_mux && login.port_forward().multiplex) {
      if (script.refusal_bytes > 0) {
        auto refusal =
            mux::build_channel_opened(99, false, std::string(script.refusal_bytes, 'r'), 0);
        (void)co_await stream.send(base::proto::message_write_to_bytes(refusal));
      }
      co_await serve_channels(stream);
      co_return;
    }
    // Classic: every frame is echoed as it came, sealed.
    for (;;) {
      auto frame = co_await stream.next();
      if (!frame || !*frame) break;
      {
        std::lock_guard lock(mutex_);
        records_[index].frame_sizes.push_back((*frame)->size());
      }
      auto sent = co_await stream.send_bytes(
          std::span<const std::uint8_t>((*frame)->data(), (*frame)->size()));
      if (!sent) break;
    }
  }

  asio::awaitable<void> serve_channels(FramedStream& stream) {
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = mux::make_queue<mux::QueuedMessage>(executor);
    auto outgoing = std::make_shared<mux::QueueReceiver<mux::QueuedMessage>>(std::move(receiver));
    auto target = "127.0.0.1:" + std::to_string(target_port_);
    auto table = std::make_shared<server::port_forward_mux::PortForwardMux>(
        executor, target, std::move(sender), [] { return true; },
        [](const std::string& host, std::int32_t port) {
          return server::port_forward_mux::ForwardTarget{host + ":" + std::to_string(port), false};
        });
    // The sender runs on this strand too; once `done`, it no longer touches the stream, but one
    // that is inside a send when the loop below ends is waited for before the stream goes.
    struct Sender {
      bool done = false;
      bool sending = false;
    };
    auto sender_state = std::make_shared<Sender>();
    asio::co_spawn(
        executor,
        [&stream, outgoing, sender_state]() -> asio::awaitable<void> {
          while (!sender_state->done) {
            auto item = co_await outgoing->next();
            if (!item || sender_state->done) break;
            sender_state->sending = true;
            const bool sent =
                bool(co_await stream.send(base::proto::message_write_to_bytes(*item->message)));
            sender_state->sending = false;
            if (!sent) break;
          }
        },
        asio::detached);
    for (;;) {
      if (stop_all.load()) break;
      auto frame = co_await stream.recv_timeout(50);
      if (!frame) break;
      if (!*frame) {
        if (auto* tcp = stream.get_if<vqz_common::transport::TcpFramedStream>();
            tcp && tcp->connection().finished())
          break;
        continue;
      }
      auto m = base::proto::parse_message_from_bytes(**frame);
      if (m && m->has_port_forward_channel()) table->handle(m->port_forward_channel());
    }
    sender_state->done = true;
    table.reset();
    stream.close();
    // The close ends a send in progress; the stream must outlive it.
    asio::steady_timer settle(executor);
    while (sender_state->sending) {
      settle.expires_after(1ms);
      co_await settle.async_wait(asio::use_awaitable);
    }
  }

  asio::thread_pool& pool_;
  std::uint16_t target_port_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<PeerRecord> records_;
};

// Fixed login answers: a digest of the challenge or of the typed login, a refused login is
// final, the peer's information is dropped, a test-delay probe is counted.
class Answers final : public LoginAnswers {
 public:
  explicit Answers(std::atomic<int>& probes) : probes_(probes) {}
  asio::awaitable<void> answer_hash(client::Session s, vqz::Hash, std::string,
                                    FramedStream& stream) override {
    std::vector<std::uint8_t> digest{1, 2, 3};
    co_await client::send_login_request(*s.lc, "", "", std::move(digest), stream);
  }
  asio::awaitable<void> answer_login(client::Session s, client::SessionData::Login,
                                     FramedStream& stream) override {
    std::vector<std::uint8_t> digest{4, 5, 6};
    co_await client::send_login_request(*s.lc, "", "", std::move(digest), stream);
  }
  asio::awaitable<void> test_delay(client::Session, vqz::TestDelay, FramedStream&) override {
    ++probes_;
    co_return;
  }
  bool login_prompt(const client::Session&, const std::string&) override { return false; }
  void peer_info(const client::Session&, vqz::PeerInfo) override {}

 private:
  std::atomic<int>& probes_;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = std::make_shared<client::interfaces::FakeSessionUi>();
    session_.ui = ui_;
    session_.lc->write([](client::SessionLoginConfig& c) {
      c.id = "123456789";
      c.conn_type = client::kConnPortForward;
    });
    auto channel =
        vqz_common::runtime::make_unbounded_channel<client::SessionData>(pool_.get_executor());
    requests_tx_ = std::move(channel.sender);
    requests_.emplace(std::move(channel.receiver));
  }

  void TearDown() override {
    if (done_.valid()) {
      requests_tx_.send(client::SessionData::Close{});
      done_.wait_for(20s);
    }
    peers_.stop_all = true;
    echo_.stop();
    requests_.reset();
    pool_.join();
  }

  // Starts a listener on a free port towards the echo server.
  // A local port of -1: a free one (0 is an RDP session's).
  void start(bool multiplex, std::int32_t local_port = -1, std::int32_t remote_port = 0) {
    // A probed free port may be taken by another test before the listener binds it: try again.
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::int32_t port = local_port;
      if (port < 0) {
        tcp::acceptor probe(pool_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = probe.local_endpoint().port();
      }
      if (start_on(multiplex, port, remote_port)) return;
      if (local_port >= 0) break;
    }
    FAIL() << "the listener did not start";
  }

  bool start_on(bool multiplex, std::int32_t local_port, std::int32_t remote_port) {
    listening_ = std::promise<tcp::endpoint>();
    ListenArgs args;
    args.session = session_;
    args.local_port = local_port;
    args.remote_host = "127.0.0.1";
    args.remote_port = remote_port ? remote_port : echo_.port();
    args.multiplex = multiplex;
    ListenEnv env;
    env.login.connect = peers_.connect();
    env.login.answers = std::make_shared<Answers>(probes_answered_);
    env.login.read_timeout_ms = read_timeout_ms_;
    env.login.hc = hc_;
    env.launch_rdp = [this](std::uint16_t port) {
      std::lock_guard lock(mutex_);
      rdp_launches_.push_back(port);
    };
    env.on_listening = [this](const tcp::endpoint& e) { listening_.set_value(e); };
    env.on_tunnel_ended = [this](const std::string& ending) {
      std::lock_guard lock(mutex_);
      tunnel_endings_.push_back(ending);
    };
    done_ = asio::co_spawn(asio::make_strand(pool_),
                           port_forward_listen(std::move(args), *requests_, std::move(env)),
                           asio::use_future);
    auto f = listening_.get_future();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (f.wait_for(10ms) == std::future_status::ready) {
        endpoint_ = f.get();
        return true;
      }
      if (done_.wait_for(0s) == std::future_status::ready) {
        done_ = {};
        return false;
      }
    }
    return false;
  }

  tcp::socket connect_local() {
    tcp::socket s(pool_);
    s.connect(endpoint_);
    return s;
  }

  std::string round_trip(tcp::socket& s, const std::string& data) {
    std::thread writer([&] { asio::write(s, asio::buffer(data)); });
    std::string back(data.size(), '\0');
    boost::system::error_code ec;
    const auto n = asio::read(s, asio::buffer(back), ec);
    back.resize(n);
    writer.join();
    return back;
  }

  std::vector<std::string> msgboxes() {
    std::vector<std::string> out;
    for (auto& c : ui_->calls())
      if (c.starts_with("msgbox ")) out.push_back(c);
    return out;
  }

  asio::thread_pool pool_{4};
  test_support::EchoTarget echo_{pool_.get_executor()};
  ScriptedPeers peers_{pool_, echo_.port()};
  std::shared_ptr<client::interfaces::FakeSessionUi> ui_;
  client::Session session_;
  vqz_common::runtime::ChannelSender<client::SessionData> requests_tx_;
  std::optional<RequestQueue> requests_;
  std::future<base::Result<void>> done_;
  std::promise<tcp::endpoint> listening_;
  tcp::endpoint endpoint_;
  std::uint64_t read_timeout_ms_ = LOGIN_READ_TIMEOUT_MS;
  client::HcOptions hc_;
  std::atomic<int> probes_answered_{0};
  std::mutex mutex_;
  std::vector<std::uint16_t> rdp_launches_;
  std::vector<std::string> tunnel_endings_;
};

std::string pattern(std::size_t n, char base) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 23);
  return s;
}

TEST_F(ListenerTest, ClassicForwardsLogInOncePerConnectionAndKeepTheStreamSealed) {
  start(false);
  ASSERT_EQ(endpoint_.address(), asio::ip::address_v4::loopback());
  ASSERT_NE(endpoint_.port(), 0);
  auto a = connect_local();
  EXPECT_EQ(round_trip(a, pattern(500'000, 'a')), pattern(500'000, 'a'));
  auto b = connect_local();
  EXPECT_EQ(round_trip(b, "hello"), "hello");
  ASSERT_EQ(peers_.sessions(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto login = peers_.record(i).login;
    ASSERT_TRUE(login && login->has_port_forward());
    EXPECT_EQ(login->port_forward().host, "127.0.0.1");
    EXPECT_EQ(login->port_forward().port, echo_.port());
    EXPECT_FALSE(login->port_forward().multiplex);
  }
  // A close request ends the listener with success; the running bridges go on.
  requests_tx_.send(client::SessionData::Close{});
  ASSERT_EQ(done_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done_.get());
  EXPECT_EQ(round_trip(a, "still there"), "still there");
  EXPECT_TRUE(msgboxes().empty());
}

TEST_F(ListenerTest, BytesSentDuringTheLoginArriveFirstAndReadingPausesAtTheLimit) {
  peers_.release_peer_info = false;
  start(false);
  auto s = connect_local();
  const std::string early = pattern(1'000'000, 'A');
  std::thread writer([&] { asio::write(s, asio::buffer(early)); });
  ASSERT_TRUE(peers_.wait_logins(1));
  // Time for a login that did not pause to read far beyond the limit (the bound holds anyway).
  std::this_thread::sleep_for(300ms);
  peers_.release_peer_info = true;
  std::string back(early.size(), '\0');
  asio::read(s, asio::buffer(back));
  writer.join();
  EXPECT_TRUE(back == early) << "every byte once, in order";
  auto sizes = peers_.record(0).frame_sizes;
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(sizes.front(), LOGIN_BUFFER_LIMIT + kLocalReadBufferMax);
}

// Every login holds the session's health-check link from its start to its end, logged in or
// refused; the link goes to the ID server the connection start names.
TEST_F(ListenerTest, EveryLoginHoldsAHealthCheckLinkUntilItEnds) {
  struct HcRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> servers;
    std::vector<tcp::socket> far_ends;
    int ended_ok = 0;
    int ended_failed = 0;
  };
  auto hc = std::make_shared<HcRecord>();
  peers_.rendezvous_server = "id.example.test:21116";
  hc_.connect = [this,
                 hc](const std::string& server) -> asio::awaitable<base::Result<FramedStream>> {
    auto [ours, theirs] = tcp_pair(pool_);
    std::lock_guard lock(hc->mutex);
    hc->servers.push_back(server);
    hc->far_ends.push_back(std::move(theirs));
    hc->changed.notify_all();
    co_return tcp_session_stream(std::move(ours));
  };
  hc_.on_end = [hc](const base::Result<void>& result) {
    std::lock_guard lock(hc->mutex);
    ++(result ? hc->ended_ok : hc->ended_failed);
    hc->changed.notify_all();
  };
  auto wait_for = [&](auto done) {
    std::unique_lock lock(hc->mutex);
    return hc->changed.wait_for(lock, 20s, [&] { return done(*hc); });
  };
  PeerScript refusing;
  refusing.login_error = "Wrong Password";
  peers_.scripts_ = {PeerScript{}, refusing};
  peers_.release_peer_info = false;
  start(false);

  // Logged in: the link runs while the peer has not answered, and ends once it has.
  auto a = connect_local();
  ASSERT_TRUE(peers_.wait_logins(1));
  ASSERT_TRUE(wait_for([](HcRecord& r) { return r.servers.size() == 1; }));
  {
    std::lock_guard lock(hc->mutex);
    EXPECT_EQ(hc->ended_ok + hc->ended_failed, 0) << "held during the login";
  }
  peers_.release_peer_info = true;
  EXPECT_EQ(round_trip(a, "hello"), "hello");
  EXPECT_TRUE(wait_for([](HcRecord& r) { return r.ended_ok == 1; }));

  // Refused: the login ends without a stream, and so does its link.
  auto b = connect_local();
  EXPECT_TRUE(wait_for([](HcRecord& r) { return r.ended_ok == 2; }));
  std::lock_guard lock(hc->mutex);
  EXPECT_EQ(hc->servers,
            (std::vector<std::string>{"id.example.test:21116", "id.example.test:21116"}));
  EXPECT_EQ(hc->ended_failed, 0);
}

TEST_F(ListenerTest, ALegacyPeerGetsTheClassicForwardForEveryConnection) {
  peers_.default_script.announces_mux = false;
  start(true);
  auto first = connect_local();
  EXPECT_EQ(round_trip(first, pattern(100'000, 'x')), pattern(100'000, 'x'));
  auto second = connect_local();
  EXPECT_EQ(round_trip(second, "two"), "two");
  ASSERT_EQ(peers_.sessions(), 2u);
  EXPECT_TRUE(peers_.record(0).login->port_forward().multiplex) << "the set-up asks to multiplex";
  EXPECT_FALSE(peers_.record(1).login->port_forward().multiplex) << "then never again";
}

TEST_F(ListenerTest,
       AMultiplexingPeerCarriesEveryConnectionInOneSessionAndAnEndedTunnelIsSetUpAgain) {
  peers_.default_script.announces_mux = true;
  peers_.release_peer_info = false;
  start(true);
  auto first = connect_local();
  const std::string early = pattern(300'000, 'm');
  std::thread writer([&] { asio::write(first, asio::buffer(early)); });
  ASSERT_TRUE(peers_.wait_logins(1));
  peers_.release_peer_info = true;
  std::string back(early.size(), '\0');
  asio::read(first, asio::buffer(back));
  writer.join();
  EXPECT_TRUE(back == early) << "the login's bytes are the first channel's first data";
  std::vector<tcp::socket> more;
  for (int i = 0; i < 5; ++i) {
    more.push_back(connect_local());
    EXPECT_EQ(round_trip(more.back(), pattern(70'000 + i, 'q')), pattern(70'000 + i, 'q'));
  }
  EXPECT_EQ(peers_.sessions(), 1u) << "a ready tunnel takes connections without a login";

  // The peer goes away: the tunnel ends and its channels close; the next connection sets a new
  // tunnel up instead of failing for good.
  peers_.stop_all = true;
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (!tunnel_endings_.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(tunnel_endings_.size(), 1u);
    EXPECT_EQ(tunnel_endings_[0], "timeout or reset by the peer");
  }
  char byte;
  boost::system::error_code ec;
  first.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
  peers_.stop_all = false;
  auto again = connect_local();
  EXPECT_EQ(round_trip(again, "again"), "again");
  EXPECT_EQ(peers_.sessions(), 2u);
}

// A peer that describes itself out of bounds in its login answer: the forward's connection ends
// with an error that says so, and the listener goes on.
TEST_F(ListenerTest, ALoginAnswerOutOfBoundsEndsTheConnectionWithAClearError) {
  PeerScript huge, many;
  huge.displays = 200'000;
  many.displays = 65;
  peers_.scripts_ = {huge, many, PeerScript{}};
  start(false);
  char byte;
  boost::system::error_code ec;
  for (int i = 0; i < 2; ++i) {
    auto refused = connect_local();
    refused.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
  }
  for (int i = 0; i < 500 && msgboxes().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(msgboxes(),
            (std::vector<std::string>{
                "msgbox error|Connection Error|Connection closed: The peer sent a message larger "
                "than 131072 bytes before the login|",
                "msgbox error|Connection Error|The peer describes too many displays: 65 (at most "
                "64)|"}));
  auto fine = connect_local();
  EXPECT_EQ(round_trip(fine, "ok"), "ok");
}

TEST_F(ListenerTest, RefusedAndTimedOutLoginsCloseTheConnectionAndTheListenerGoesOn) {
  read_timeout_ms_ = 1'000;
  PeerScript refuse, quiet;
  refuse.login_error = "Wrong Password";
  quiet.silent = true;
  peers_.scripts_ = {refuse, quiet, PeerScript{}};
  start(false);
  auto refused = connect_local();
  char byte;
  boost::system::error_code ec;
  refused.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(msgboxes().empty()) << "the prompt is the session's";
  auto silent = connect_local();
  silent.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
  for (int i = 0; i < 500 && msgboxes().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(msgboxes(), std::vector<std::string>{"msgbox error|Connection Error|Timeout|"});
  auto fine = connect_local();
  EXPECT_EQ(round_trip(fine, "ok"), "ok");
}

TEST_F(ListenerTest, EveryProbeStartsTheLoginsWaitAfresh) {
  // Ten probes 300 ms apart: three seconds of login with a one-second wait for each frame.
  read_timeout_ms_ = 1'000;
  peers_.default_script.probes = 10;
  start(false);
  auto s = connect_local();
  EXPECT_EQ(round_trip(s, "alive"), "alive");
  EXPECT_EQ(probes_answered_.load(), 10);
  EXPECT_TRUE(msgboxes().empty());
}

TEST_F(ListenerTest, ALocalClientLeavingDuringTheLoginShowsNothing) {
  peers_.release_peer_info = false;
  start(false);
  {
    auto gone = connect_local();
    ASSERT_TRUE(peers_.wait_logins(1));
  }
  std::this_thread::sleep_for(100ms);
  peers_.release_peer_info = true;
  auto next = connect_local();
  EXPECT_EQ(round_trip(next, "next"), "next");
  EXPECT_TRUE(msgboxes().empty());
}

TEST_F(ListenerTest, RdpModeTakesAFreePortAndStartsTheClientAgainOnRequest) {
  start(false, 0);
  ASSERT_NE(endpoint_.port(), 0);
  // The login of an RDP session names the peer's RDP service.
  auto s = connect_local();
  EXPECT_EQ(round_trip(s, "rdp"), "rdp");
  ASSERT_TRUE(peers_.wait_logins(1));
  EXPECT_EQ(peers_.record(0).login->port_forward().host, "RDP");
  requests_tx_.send(client::SessionData::NewRdp{});
  requests_tx_.send(client::SessionData::NewRdp{});
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (rdp_launches_.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mutex_);
  EXPECT_EQ(rdp_launches_, (std::vector<std::uint16_t>(3, endpoint_.port())));
}

TEST_F(ListenerTest, AnUnencryptedPeerIsForwardedOnlyAfterTheUserAgrees) {
  peers_.unkeyed = true;
  start(true);
  auto wait_boxes = [&](std::size_t n) {
    for (int i = 0; i < 1000 && msgboxes().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return msgboxes().size() >= n;
  };
  const std::string box =
      "msgbox insecure-connection-nocancel-hasclose|Insecure Connection|conn-e2ee-unavailable-tip|";
  auto agreed = connect_local();
  ASSERT_TRUE(wait_boxes(1));
  requests_tx_.send(client::SessionData::InsecureContinue{});
  EXPECT_EQ(round_trip(agreed, "plain"), "plain");
  EXPECT_EQ(msgboxes(), std::vector<std::string>{box});
  // The legacy peer's next connection asks again; refusing ends the listener with success.
  auto refused = connect_local();
  ASSERT_TRUE(wait_boxes(2));
  requests_tx_.send(client::SessionData::InsecureAbort{});
  ASSERT_EQ(done_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done_.get());
  char byte;
  boost::system::error_code ec;
  refused.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

TEST_F(ListenerTest, AClosedTargetPortIsRefusedWithItsTextOnce) {
  // A port bound but not listening refuses every connection, and nothing else can take it.
  tcp::socket bound(pool_);
  bound.open(tcp::v4());
  bound.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto closed = bound.local_endpoint().port();
  peers_.default_script.announces_mux = true;
  peers_.set_target(closed);
  start(true, -1, closed);
  for (int i = 0; i < 3; ++i) {
    auto s = connect_local();
    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "a refused channel's connection is closed";
  }
  for (int i = 0; i < 500 && msgboxes().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(msgboxes(), std::vector<std::string>{"msgbox error|Error|Failed to access remote "
                                                 "127.0.0.1:" +
                                                 std::to_string(closed) +
                                                 ". Please make sure it is reachable/open.|"});
}

// A multiplexed forward over a WebRTC data channel takes frames no larger than those of its framed
// TCP stream: a peer's refusal of 200,000 bytes ends the tunnel instead of reaching a message box
// (the tunnel keeps the texts it showed for ten seconds: 16 of 64 MiB each otherwise).
TEST_F(ListenerTest, AMultiplexedForwardOverWebRtcRefusesFramesLargerThanOverTcp) {
  peers_.webrtc = true;
  peers_.default_script.announces_mux = true;
  peers_.default_script.refusal_bytes = 200'000;
  start(true);
  auto s = connect_local();
  // A data channel is protected end to end by its DTLS: no question of an insecure connection.
  const auto ended = [&] {
    std::lock_guard lock(mutex_);
    return !tunnel_endings_.empty();
  };
  for (int i = 0; i < 2000 && !ended() && msgboxes().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(msgboxes(), std::vector<std::string>{}) << "the refusal's text is not shown";
  std::lock_guard lock(mutex_);
  ASSERT_EQ(tunnel_endings_.size(), 1u);
  EXPECT_EQ(tunnel_endings_[0], std::string("read failed: ") + webrtc::kReassembledTooLarge);
}

TEST(RdpCredentialsOfTheSession, ComeFromThePeersSavedOptions) {
  client::Session session;
  session.lc->write([](client::SessionLoginConfig& c) {
    c.config.options["rdp_username"] = "ann";
    c.config.options["rdp_password"] = "pw";
  });
  auto credentials = session_rdp_credentials(session);
  EXPECT_EQ(credentials.username, "ann");
  EXPECT_EQ(credentials.password, "pw");
}

TEST(ListenerOpen, APortInUseFailsAtOnce) {
  asio::thread_pool pool(1);
  tcp::acceptor taken(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto channel =
      vqz_common::runtime::make_unbounded_channel<client::SessionData>(pool.get_executor());
  ListenArgs args;
  args.local_port = taken.local_endpoint().port();
  auto result =
      asio::co_spawn(pool, port_forward_listen(args, channel.receiver), asio::use_future).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Address already in use");
  pool.join();
}

TEST(ForwardBridge, EndsWhenASessionStreamOfAnyKindEnds) {
  asio::thread_pool pool(2);
  auto [local_client, accepted] = tcp_pair(pool);
  auto io = std::make_shared<ForwardIo>(std::move(accepted), asio::make_strand(pool));
  // A session stream that has ended, of a kind whose timed read tells its end only by coming
  // back before the time is up (the WebSocket and WebRTC kinds): every read yields the end at once.
  io->stream = vqz_common::transport::testing::recording_stream(
      std::make_shared<vqz_common::transport::testing::SentLog>(),
      vqz_common::transport::TransportKind::kWebSocket);
  auto bridged = asio::co_spawn(
      io->executor,
      [io]() -> asio::awaitable<void> {
        start_local_pump(io);
        start_stream_pump(io);
        co_await forward_bridge(io);
        co_await close_forward(io);
      },
      asio::use_future);
  // Not a measure of speed: a bridge that never sees the end would hold the test for good.
  if (bridged.wait_for(60s) != std::future_status::ready) {
    pool.stop();
    FAIL() << "the bridge went on after the peer's session had ended";
  }
  char byte;
  boost::system::error_code ec;
  local_client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the local connection is closed with the session";
  pool.join();
}

TEST(IpAddress, NamesThatSkipTheInsecurePrompt) {
  struct Case {
    const char* id;
    bool ip;
  };
  for (const auto& c : {Case{"127.0.0.1", true}, Case{"10.1.2.3:21118", true}, Case{"::1", true},
                        Case{"[fe80::1]:22", true}, Case{"123456789", false},
                        Case{"host.example:80", false}, Case{"1.2.3.4:x", false}})
    EXPECT_EQ(is_ip_address(c.id), c.ip) << c.id;
}

}  // namespace
}  // namespace libquorvane::port_forward
