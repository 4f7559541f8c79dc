#pragma once

// A controlled side for port-forward tests, run by a script in the test's own process: it
// registers an ID with the test ID server, answers the punch-hole and relay requests of a
// controlling peer, is paired with it by the relay, runs this program's own host half of the
// signed key exchange (`key_exchange_server`) and sends its challenge. Then it answers the login
// as the script says: with the information of a peer that does not multiplex its forwards
// (after which it carries the session's frames to the target the login named, as an older
// controlled side does, and the target's bytes back, every frame sealed with the session key),
// never, or by closing the session. Loopback tests only.

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/connect_test_support.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/server/peer_accept.h"
#include "tools/test-rendezvous/test_peer.h"

namespace scripted_host {

namespace asio = boost::asio;
using asio::ip::tcp;
using vqz_common::transport::FramedStream;

// How the host answers a login.
enum class LoginAnswer {
  // Its peer information without `features`.
  kLegacyNoFeatures,
  // With `features` whose `port_forward_mux` is false.
  kLegacyMuxOff,
  // Nothing: the session stays open and silent until the peer closes it.
  kSilent,
  // The session is closed at once.
  kClose,
};

struct HostSettings {
  std::string id = "135792468";
  // "127.0.0.1:<port>" of the test ID server and its public key.
  std::string rendezvous;
  std::string server_key;
  std::string password;
  std::string salt = "scriptedsalt";
  LoginAnswer answer = LoginAnswer::kLegacyNoFeatures;
};

// One login as the host saw it.
struct LoginSeen {
  std::chrono::steady_clock::time_point at;
  bool keyed = false;        // the key exchange left a session key on the stream
  bool password_ok = false;  // the proof matches the host's password and challenge
  bool port_forward = false;
  std::string host;
  std::int32_t port = 0;
  bool multiplex = false;
  bool answered = false;  // the peer information went out
  // What came after the login: bytes to the target, frames that did not open with the session
  // key, bytes from the target to the peer.
  std::size_t to_target = 0;
  std::size_t unopened = 0;
  std::size_t from_target = 0;
  bool target_ended = false;
  // The peer closed the session.
  std::optional<std::chrono::steady_clock::time_point> peer_closed;
};

class ScriptedForwardHost {
 public:
  explicit ScriptedForwardHost(HostSettings settings) : settings_(std::move(settings)) {
    pk_.resize(crypto_sign_PUBLICKEYBYTES);
    sk_.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(pk_.data(), sk_.data());
    test_rendezvous::PeerSettings peer;
    peer.rendezvous = settings_.rendezvous;
    peer.server_key = settings_.server_key;
    peer.timeout_ms = 30'000;
    links_.emplace(std::move(peer));
    asio::co_spawn(io_, run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedForwardHost() {
    io_.stop();
    thread_.join();
    sodium_memzero(sk_.data(), sk_.size());
  }
  ScriptedForwardHost(const ScriptedForwardHost&) = delete;
  ScriptedForwardHost& operator=(const ScriptedForwardHost&) = delete;

  const std::string& id() const { return settings_.id; }

  // True once the ID server accepted the registration within `limit`.
  bool wait_registered(std::chrono::milliseconds limit) {
    return wait(limit, [this] { return registered_; });
  }

  // The answers to logins wait while held (from the start when `hold_answers` was called).
  void hold_answers() { held_ = true; }
  void release_answers() { held_ = false; }

  // Waits until `count` logins have come and `match` holds for the last of them.
  bool wait_logins(std::size_t count, std::chrono::milliseconds limit,
                   const std::function<bool(const LoginSeen&)>& match = {}) {
    return wait(limit,
                [&] { return logins_.size() >= count && (!match || match(logins_[count - 1])); });
  }

  std::vector<LoginSeen> logins() {
    std::lock_guard lock(mutex_);
    return logins_;
  }

  // What went wrong on the host's side, one line each.
  std::string notes() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& n : notes_) all += n + "\n";
    return all;
  }

 private:
  template <class Condition>
  bool wait(std::chrono::milliseconds limit, Condition condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, condition);
  }

  template <class Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  void note(std::string text) {
    update([&] { notes_.push_back(std::move(text)); });
  }

  template <class Change>
  void update_login(std::size_t index, Change change) {
    update([&] { change(logins_[index]); });
  }

  static asio::awaitable<base::Result<void>> send_rendezvous(FramedStream& stream,
                                                             const vqz::RendezvousMessage& msg) {
    co_return co_await stream.send(base::proto::rendezvous_message_write_to_bytes(msg));
  }

  static asio::awaitable<base::Result<vqz::RendezvousMessage>> next_rendezvous(
      FramedStream& stream) {
    auto frame = co_await stream.next();
    if (!frame) co_return std::unexpected(frame.error());
    if (!*frame) co_return base::make_error("Reset by the peer");
    co_return base::proto::rendezvous_message_parse(**frame);
  }

  // Registers, then serves the ID server's requests on the registration link.
  asio::awaitable<void> run() {
    auto link = co_await links_->connect_server();
    if (!link) {
      note("link: " + link.error().message());
      co_return;
    }
    vqz::RendezvousMessage peer;
    peer.mut_register_peer().id = settings_.id;
    if (!co_await send_rendezvous(*link, peer)) co_return;
    vqz::RendezvousMessage pk;
    auto& register_pk = pk.mut_register_pk();
    register_pk.id = settings_.id;
    const std::string uuid = "scripted-host-uuid";
    register_pk.uuid = base::proto::Bytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(uuid.data()), uuid.size()));
    register_pk.pk = base::proto::Bytes(std::span<const std::uint8_t>(pk_));
    if (!co_await send_rendezvous(*link, pk)) co_return;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto msg = co_await next_rendezvous(*link);
      if (!msg) {
        note("registration link: " + msg.error().message());
        co_return;
      }
      if (msg->has_register_pk_response()) {
        if (msg->register_pk_response().result == vqz::RegisterPkResponse_Result::OK) {
          update([this] { registered_ = true; });
        } else {
          note("registration refused");
        }
      } else if (msg->has_punch_hole()) {
        asio::co_spawn(executor, answer_punch(msg->punch_hole()), asio::detached);
      } else if (msg->has_request_relay()) {
        asio::co_spawn(executor, session(msg->request_relay()), asio::detached);
      }
    }
  }

  // The punch is answered on a fresh link; the peer, forcing the relay, asks for it next.
  asio::awaitable<void> answer_punch(vqz::PunchHole punch) {
    auto link = co_await links_->connect_server();
    if (!link) {
      note("punch link: " + link.error().message());
      co_return;
    }
    vqz::RendezvousMessage reply;
    auto& sent = reply.mut_punch_hole_sent();
    sent.socket_addr = punch.socket_addr;
    sent.id = settings_.id;
    sent.relay_server = punch.relay_server;
    sent.version = "1.4.0";
    if (auto ok = co_await send_rendezvous(*link, reply); !ok)
      note("punch answer: " + ok.error().message());
    // Held until the host ends, so that the ID server reads the answer before the link ends.
    fresh_links_.push_back(std::move(*link));
  }

  asio::awaitable<void> session(vqz::RequestRelay relay) {
    auto link = co_await links_->connect_server();
    if (!link) {
      note("relay link: " + link.error().message());
      co_return;
    }
    vqz::RendezvousMessage reply;
    auto& response = reply.mut_relay_response();
    response.socket_addr = relay.socket_addr;
    response.version = "1.4.0";
    if (auto ok = co_await send_rendezvous(*link, reply); !ok) {
      note("relay answer: " + ok.error().message());
      co_return;
    }
    fresh_links_.push_back(std::move(*link));

    auto stream = co_await vqz_common::transport::connect_tcp(relay.relay_server, 30'000);
    if (!stream) {
      note("relay: " + stream.error().message());
      co_return;
    }
    vqz::RendezvousMessage pairing;
    pairing.mut_request_relay().uuid = relay.uuid;
    if (!co_await send_rendezvous(*stream, pairing)) co_return;
    libquorvane::server::HandshakeIdentity identity{settings_.id, sk_, pk_};
    if (auto shaken = co_await libquorvane::server::key_exchange_server(
            *stream, identity, vqz_common::transport::test_stream_threads());
        !shaken) {
      note("handshake: " + shaken.error().message());
      co_return;
    }
    const bool keyed = stream->encryption() != nullptr;

    std::vector<std::uint8_t> random(16);
    randombytes_buf(random.data(), random.size());
    std::string challenge;
    for (auto b : random) challenge += static_cast<char>('a' + b % 26);
    vqz::Message hash;
    hash.mut_hash().salt = settings_.salt;
    hash.mut_hash().challenge = challenge;
    if (auto ok = co_await test_rendezvous::send_message(*stream, hash); !ok) {
      note("hash: " + ok.error().message());
      co_return;
    }

    vqz::LoginRequest request;
    for (;;) {
      auto msg = co_await test_rendezvous::receive_message(*stream, 60'000);
      if (!msg) {
        note("login: " + msg.error().message());
        co_return;
      }
      if (msg->has_login_request()) {
        request = msg->login_request();
        break;
      }
    }
    LoginSeen seen;
    seen.at = std::chrono::steady_clock::now();
    seen.keyed = keyed;
    const auto proof =
        test_rendezvous::password_proof(settings_.password, settings_.salt, challenge);
    seen.password_ok = request.password.size() == proof.size() &&
                       std::equal(proof.begin(), proof.end(), request.password.data());
    seen.port_forward = request.has_port_forward();
    if (seen.port_forward) {
      seen.host = request.port_forward().host;
      seen.port = request.port_forward().port;
      seen.multiplex = request.port_forward().multiplex;
    }
    std::size_t index = 0;
    update([&] {
      index = logins_.size();
      logins_.push_back(seen);
    });

    if (settings_.answer == LoginAnswer::kClose) {
      stream->close();
      update_login(index, [](LoginSeen& s) { s.peer_closed = std::chrono::steady_clock::now(); });
      co_return;
    }
    if (settings_.answer == LoginAnswer::kSilent) {
      for (;;) {
        auto frame = co_await stream->next();
        if (!frame || !*frame) break;
      }
      update_login(index, [](LoginSeen& s) { s.peer_closed = std::chrono::steady_clock::now(); });
      co_return;
    }

    auto executor = co_await asio::this_coro::executor;
    while (held_) {
      asio::steady_timer tick(executor, std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // As an older controlled side: the target named at login is connected before the answer.
    tcp::socket target(executor);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(seen.host, ec);
    if (ec || seen.port <= 0 || seen.port > 65535) {
      note("login named no loopback target: " + seen.host);
      co_return;
    }
    auto [cec] =
        co_await target.async_connect(tcp::endpoint(address, static_cast<std::uint16_t>(seen.port)),
                                      asio::as_tuple(asio::use_awaitable));
    if (cec) {
      note("target: " + cec.message());
      co_return;
    }
    vqz::Message answer;
    vqz::PeerInfo info;
    info.username = "scripted";
    info.hostname = "scripted-host";
    info.platform = "Linux";
    info.version = "1.4.0";
    if (settings_.answer == LoginAnswer::kLegacyMuxOff) {
      auto& features = info.features.mut();
      features.terminal = true;
      features.port_forward_mux = false;
    }
    answer.mut_login_response().set_peer_info(std::move(info));
    if (auto ok = co_await test_rendezvous::send_message(*stream, answer); !ok) {
      note("answer: " + ok.error().message());
      co_return;
    }
    update_login(index, [](LoginSeen& s) { s.answered = true; });

    using namespace asio::experimental::awaitable_operators;
    co_await (to_target(*stream, target, index) && from_target(*stream, target, index));
    update_login(index, [](LoginSeen& s) { s.peer_closed = std::chrono::steady_clock::now(); });
  }

  asio::awaitable<void> to_target(FramedStream& stream, tcp::socket& target, std::size_t index) {
    for (;;) {
      auto frame = co_await stream.next();
      if (!frame) {
        // A frame in the clear does not open with the session key (a read cut by the
        // target's end is no such frame).
        bool cut = false;
        update_login(index, [&cut](LoginSeen& s) {
          cut = s.target_ended;
          if (!cut) ++s.unopened;
        });
        if (!cut) note("session frame: " + frame.error().message());
        break;
      }
      if (!*frame) break;
      const std::size_t size = (*frame)->size();
      update_login(index, [size](LoginSeen& s) { s.to_target += size; });
      auto [ec, n] = co_await asio::async_write(target, asio::buffer((*frame)->data(), size),
                                                asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
    }
    boost::system::error_code ignored;
    target.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> from_target(FramedStream& stream, tcp::socket& target, std::size_t index) {
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
      auto [ec, n] = co_await target.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      update_login(index, [n](LoginSeen& s) { s.from_target += n; });
      if (auto sent = co_await stream.send_bytes(std::span<const std::uint8_t>(buffer.data(), n));
          !sent)
        break;
    }
    // The target ended: so does the session.
    update_login(index, [](LoginSeen& s) { s.target_ended = true; });
    stream.close();
  }

  HostSettings settings_;
  std::vector<std::uint8_t> pk_;
  std::vector<std::uint8_t> sk_;
  std::atomic<bool> held_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool registered_ = false;
  std::vector<LoginSeen> logins_;
  std::vector<std::string> notes_;
  // Declared before what its tasks own, so that it goes last.
  asio::io_context io_;
  std::optional<test_rendezvous::TestPeer> links_;
  std::vector<FramedStream> fresh_links_;
  std::thread thread_;
};

}  // namespace scripted_host
