#pragma once

// An ID server inside the test process, on loopback: it starts the signed key exchange (or,
// `secure` false, sends one other frame first so the link stays in the clear), records every
// message it receives per link, answers through a script and can push requests down the first
// link. It runs on the caller's io_context; the test thread waits on what it recorded. Made with
// std::make_shared and started with start(); its tasks keep it alive until close() or the end of
// the io_context.

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"

namespace libquorvane::rendezvous_mediator::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Received {
  int link = 0;  // 0 for the first link, 1 for the next, ...
  bool secured = false;
  vqz::RendezvousMessage msg;
};

class FakeIdServer : public std::enable_shared_from_this<FakeIdServer> {
 public:
  // The answers to one received message (none: stay silent).
  using Script = std::function<std::vector<vqz::RendezvousMessage>(const vqz::RendezvousMessage&)>;

  FakeIdServer(asio::io_context& io, bool secure = true) : io_(io), acceptor_(io), secure_(secure) {
    crypto_sign_keypair(sign_pk_, sign_sk_);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    vqz_common::config::set_option("key",
                                   vqz_common::config::base64_encode(sign_pk_, sizeof sign_pk_));
  }
  void start() { asio::co_spawn(io_, accept_loop(shared_from_this()), asio::detached); }
  ~FakeIdServer() { sodium_memzero(sign_sk_, sizeof sign_sk_); }

  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Stops accepting and drops every link.
  void close() {
    asio::post(io_, [self = shared_from_this(), this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& link : links_) link->close();
    });
  }
  // Sends `msg` on the first link.
  void push(vqz::RendezvousMessage msg) {
    auto bytes = base::proto::rendezvous_message_write_to_bytes(msg);
    if (bytes) push_raw(std::move(*bytes));
  }
  void push_raw(std::vector<std::uint8_t> frame) {
    asio::post(io_, [self = shared_from_this(), this, frame = std::move(frame)]() mutable {
      if (!links_.empty()) enqueue(links_.front(), std::move(frame));
    });
  }

  // The first received message (after `from`) that `match` accepts, waiting up to `timeout`.
  std::optional<Received> wait_for(std::function<bool(const Received&)> match,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                   std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<Received> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < received_.size(); ++i) {
        if (match(received_[i])) {
          found = received_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Received> wait_for_case(
      vqz::RendezvousMessage::UnionCase which,
      std::chrono::milliseconds timeout = std::chrono::seconds(10), std::size_t from = 0) {
    return wait_for([which](const Received& r) { return r.msg.union_case() == which; }, timeout,
                    from);
  }
  std::size_t received_count() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  std::size_t count(vqz::RendezvousMessage::UnionCase which) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : received_) n += r.msg.union_case() == which ? 1 : 0;
    return n;
  }
  int links() {
    std::lock_guard lock(mutex_);
    return link_count_;
  }

 private:
  using FramedStream = vqz_common::transport::FramedStream;

  // One link; its frames leave one after another, whoever queued them (io_ thread only).
  struct Link {
    explicit Link(FramedStream s) : stream(std::move(s)) {}
    void close() { stream.close(); }
    FramedStream stream;
    std::deque<std::vector<std::uint8_t>> outbox;
    bool writing = false;
  };

  void enqueue(const std::shared_ptr<Link>& link, std::vector<std::uint8_t> frame) {
    link->outbox.push_back(std::move(frame));
    if (link->writing) return;
    link->writing = true;
    asio::co_spawn(
        io_,
        [self = shared_from_this(), link]() -> asio::awaitable<void> {
          while (!link->outbox.empty()) {
            auto next = std::move(link->outbox.front());
            link->outbox.pop_front();
            co_await link->stream.send(std::span<const std::uint8_t>(next));
          }
          link->writing = false;
        },
        asio::detached);
  }

  void send(const std::shared_ptr<Link>& link, const vqz::RendezvousMessage& msg) {
    auto bytes = base::proto::rendezvous_message_write_to_bytes(msg);
    if (bytes) enqueue(link, std::move(*bytes));
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<FakeIdServer> self) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto local = socket.local_endpoint(ec);
      auto stream = std::make_shared<Link>(vqz_common::transport::make_tcp_framed_stream(
          vqz_common::transport::AnyStream(std::move(socket)), local));
      int index;
      {
        std::lock_guard lock(mutex_);
        index = link_count_++;
      }
      links_.push_back(stream);
      asio::co_spawn(io_, serve(self, stream, index), asio::detached);
    }
  }

  // `self` keeps the server alive while the link is served.
  asio::awaitable<void> serve([[maybe_unused]] std::shared_ptr<FakeIdServer> self,
                              std::shared_ptr<Link> link, int index) {
    FramedStream* stream = &link->stream;
    unsigned char box_pk[32];
    unsigned char box_sk[32];
    crypto_box_keypair(box_pk, box_sk);
    box_pk[31] &= 0x7f;  // version 0: no signed parameters
    vqz::RendezvousMessage first;
    if (secure_) {
      std::vector<std::uint8_t> signed_pk(crypto_sign_BYTES + 32);
      unsigned long long signed_len = 0;
      crypto_sign(signed_pk.data(), &signed_len, box_pk, 32, sign_sk_);
      auto& kx = first.mut_key_exchange();
      kx.version = 0;
      kx.keys.push_back(base::proto::Bytes(std::span<const std::uint8_t>(signed_pk)));
    } else {
      first.mut_health_check().token = "not a key exchange";
    }
    // The offer goes out (and the key is installed) before anything else is queued.
    if (auto bytes = base::proto::rendezvous_message_write_to_bytes(first)) {
      co_await stream->send(std::span<const std::uint8_t>(*bytes));
    }
    bool secured = false;
    for (;;) {
      auto frame = co_await stream->next();
      if (!frame || !*frame) break;
      auto msg = base::proto::rendezvous_message_parse(**frame);
      if (!msg) continue;
      if (msg->has_key_exchange() && secure_ && !secured) {
        const auto& answer = msg->key_exchange();
        if (answer.keys.size() != 2 || answer.keys[0].size() != 32) break;
        auto key = vqz_common::transport::open_key_box(
            std::span<const std::uint8_t>(answer.keys[1].data(), answer.keys[1].size()),
            std::span<const std::uint8_t, 32>(answer.keys[0].data(), 32),
            std::span<const std::uint8_t, 32>(box_sk, 32));
        if (!key) break;
        stream->set_encryption(vqz_common::transport::SessionEncryption::shared_key(*key),
                               vqz_common::transport::test_stream_threads());
        vqz_common::transport::wipe(*key);
        secured = true;
        continue;
      }
      Script script;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(Received{index, secured, *msg});
        script = script_;
      }
      cv_.notify_all();
      if (script) {
        for (const auto& reply : script(*msg)) send(link, reply);
      }
    }
    sodium_memzero(box_sk, sizeof box_sk);
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  bool secure_;
  unsigned char sign_pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sign_sk_[crypto_sign_SECRETKEYBYTES];
  std::vector<std::shared_ptr<Link>> links_;  // io_ thread only
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  int link_count_ = 0;
  Script script_;
};

// Answers registrations as a healthy server does: RegisterPeer with "no key needed", RegisterPk
// with `result` and the keep-alive period `keep_alive` (seconds).
inline FakeIdServer::Script registration_script(vqz::RegisterPkResponse_Result result,
                                                std::int32_t keep_alive = 0,
                                                bool request_pk = false) {
  return [=](const vqz::RendezvousMessage& msg) {
    std::vector<vqz::RendezvousMessage> replies;
    if (msg.has_register_peer()) {
      replies.emplace_back().mut_register_peer_response().request_pk = request_pk;
    } else if (msg.has_register_pk()) {
      auto& response = replies.emplace_back().mut_register_pk_response();
      response.result = result;
      response.keep_alive = keep_alive;
    }
    return replies;
  };
}

}  // namespace libquorvane::rendezvous_mediator::testing
