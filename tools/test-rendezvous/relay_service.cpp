// The relay (TCP, port "relay"): a link's first frame is a RequestRelay whose uuid names the
// meeting; the second link with the same uuid is joined with the first, and from then on bytes go
// both ways untouched (what either side sent after its RequestRelay included). A link never pairs
// with itself (only its first frame is read), a third link with a paired uuid waits for a fourth,
// both links close when one of them ends, and a link still alone after --relay-timeout-ms (default
// 10000) is closed. With --relay-record=PATH every byte the relay carries, both directions, is
// appended to PATH as it goes.
//
// Events: "relay-first <uuid> id=<id> secure=0|1 relay_server=<text|-> token=<text|->
// licence_key=<set|-> conn_type=N" (what the first frame carried), "relay-waiting <uuid>",
// "relay-paired <uuid>", "relay-closed <uuid> <bytes first to second> <bytes second to first>",
// "relay-timeout <uuid or ->", "relay-refused <why>".

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "tools/test-rendezvous/loopback_sockets.h"
#include "tools/test-rendezvous/service.h"

namespace test_rendezvous {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace transport = vqz_common::transport;

// A RequestRelay is small; a larger first frame is refused before it is buffered.
constexpr std::size_t kMaxFirstFrame = 64 * 1024;

struct RelayLink {
  explicit RelayLink(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  // What came after the first frame before the pairing.
  std::vector<std::uint8_t> early;
  std::string uuid;
  bool paired = false;
  void close() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    timer.cancel();
  }
};

class RelayService final : public Service {
 public:
  std::string_view name() const override { return "relay"; }

  base::Result<void> start(ServerContext& ctx) override {
    ctx_ = &ctx;
    auto timeout = ctx.options().get_int("relay-timeout-ms", 10000, 1, 3600 * 1000);
    if (!timeout) return std::unexpected(timeout.error());
    timeout_ = std::chrono::milliseconds(*timeout);
    if (const auto path = ctx.options().get("relay-record"); !path.empty()) {
      record_.reset(std::fopen(path.c_str(), "ab"));
      if (!record_) return base::make_error("cannot open the relay record " + path);
    }
    acceptor_ = std::make_unique<tcp::acceptor>(ctx.io());
    if (auto listening = listen_on_loopback(*acceptor_, asio::socket_base::max_listen_connections,
                                            "cannot listen for the relay on 127.0.0.1: ");
        !listening) {
      return listening;
    }
    boost::system::error_code ec;
    const std::uint16_t port = acceptor_->local_endpoint(ec).port();
    ctx.announce_port("relay", port);
    ctx.shared()["relay-address"] = "127.0.0.1:" + std::to_string(port);
    asio::co_spawn(ctx.io(), accept_loop(), asio::detached);
    return {};
  }

  void stop() override {
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor_->is_open()) co_return;
        continue;
      }
      // Each side's small messages go on at once, as the peers' own sockets send them.
      socket.set_option(tcp::no_delay(true), ec);
      auto link = std::make_shared<RelayLink>(std::move(socket));
      asio::co_spawn(acceptor_->get_executor(), serve(link), asio::detached);
    }
  }

  // Closes the link when the deadline passes before it is paired.
  asio::awaitable<void> watch(std::shared_ptr<RelayLink> link) {
    link->timer.expires_after(timeout_);
    boost::system::error_code ec;
    co_await link->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || link->paired || !link->socket.is_open()) co_return;
    auto waiting = waiting_.find(link->uuid);
    if (waiting != waiting_.end() && waiting->second == link) waiting_.erase(waiting);
    ctx_->event("relay-timeout " + (link->uuid.empty() ? std::string("-") : link->uuid));
    link->close();
  }

  asio::awaitable<void> serve(std::shared_ptr<RelayLink> link) {
    asio::co_spawn(link->socket.get_executor(), watch(link), asio::detached);
    transport::BytesCodec codec;
    codec.set_max_payload_length(kMaxFirstFrame);
    transport::FrameBuffer input;
    std::optional<transport::Payload> first;
    while (!first) {
      auto room = input.prepare(1, 16 * 1024);
      boost::system::error_code ec;
      std::size_t n = co_await link->socket.async_read_some(
          asio::buffer(room.data(), room.size()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Closed by the peer, or by the time-out (which reported it).
        link->close();
        co_return;
      }
      input.commit(n);
      auto frame = codec.decode_frame(input);
      if (!frame) {
        ctx_->event("relay-refused " + frame.error().message());
        link->close();
        co_return;
      }
      first = std::move(*frame);
    }
    auto msg = base::proto::rendezvous_message_parse(std::span<const std::uint8_t>(*first));
    if (!msg || !msg->has_request_relay() || msg->request_relay().uuid.empty()) {
      ctx_->event(std::string("relay-refused ") + (!msg ? "bad-frame"
                                                   : msg->has_request_relay()
                                                       ? "no-uuid"
                                                       : "not-request-relay"));
      link->close();
      co_return;
    }
    link->uuid = msg->request_relay().uuid;
    {
      const auto& first_request = msg->request_relay();
      const auto shown = [](const std::string& text) { return text.empty() ? "-" : text; };
      ctx_->event("relay-first " + link->uuid + " id=" + shown(first_request.id) +
                  " secure=" + (first_request.secure ? "1" : "0") + " relay_server=" +
                  shown(first_request.relay_server) + " token=" + shown(first_request.token) +
                  " licence_key=" + (first_request.licence_key.empty() ? "-" : "set") +
                  " conn_type=" + std::to_string(static_cast<int>(first_request.conn_type)));
    }
    link->early.assign(input.data(), input.data() + input.size());
    auto waiting = waiting_.find(link->uuid);
    if (waiting == waiting_.end() || !waiting->second->socket.is_open()) {
      waiting_[link->uuid] = link;
      ctx_->event("relay-waiting " + link->uuid);
      // Reading further would take bytes the partner must get; the pairing starts the copy.
      co_return;
    }
    auto partner = waiting->second;
    waiting_.erase(waiting);
    partner->paired = true;
    link->paired = true;
    partner->timer.cancel();
    link->timer.cancel();
    ctx_->event("relay-paired " + link->uuid);
    auto counts = std::make_shared<std::array<std::uint64_t, 2>>();
    auto open = std::make_shared<int>(2);
    auto done = [this, partner, link, counts, open] {
      partner->close();
      link->close();
      if (--*open == 0) {
        ctx_->event("relay-closed " + link->uuid + " " + std::to_string((*counts)[0]) + " " +
                    std::to_string((*counts)[1]));
      }
    };
    asio::co_spawn(link->socket.get_executor(), copy(partner, link, (*counts)[0], done),
                   asio::detached);
    asio::co_spawn(link->socket.get_executor(), copy(link, partner, (*counts)[1], done),
                   asio::detached);
  }

  // from -> to until either ends; then `done` closes both.
  template <class Done>
  asio::awaitable<void> copy(std::shared_ptr<RelayLink> from, std::shared_ptr<RelayLink> to,
                             std::uint64_t& count, Done done) {
    boost::system::error_code ec;
    if (!from->early.empty()) {
      co_await asio::async_write(to->socket, asio::buffer(from->early),
                                 asio::redirect_error(asio::use_awaitable, ec));
      count += from->early.size();
      keep(from->early.data(), from->early.size());
      from->early.clear();
    }
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!ec) {
      std::size_t n = co_await from->socket.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(to->socket, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) count += n;
      keep(buffer.data(), n);
    }
    done();
  }

  void keep(const std::uint8_t* bytes, std::size_t n) {
    if (!record_ || n == 0) return;
    std::fwrite(bytes, 1, n, record_.get());
    std::fflush(record_.get());
  }

  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> record_;

  ServerContext* ctx_ = nullptr;
  std::chrono::milliseconds timeout_{10000};
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::map<std::string, std::shared_ptr<RelayLink>> waiting_;
};

}  // namespace

TEST_RENDEZVOUS_SERVICE("relay", 20, [] { return std::make_unique<RelayService>(); });

}  // namespace test_rendezvous
