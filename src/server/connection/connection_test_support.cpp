#include "src/server/connection/connection_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"

namespace libquorvane::server::connection::testing {
namespace {

using vqz_common::transport::AnyStream;
using vqz_common::transport::Key;
using vqz_common::transport::SessionEncryption;

Key key_of(std::uint8_t byte) {
  Key key;
  key.fill(byte);
  return key;
}

}  // namespace

KeyedPair keyed_loopback_pair(asio::io_context& io) {
  auto pair = vqz_common::transport::testing::tcp_pair(io);
  KeyedPair out;
  out.peer_addr = pair.client.local_endpoint();
  const auto host_local = pair.server.local_endpoint();
  const auto peer_local = pair.client.local_endpoint();
  out.host =
      vqz_common::transport::make_tcp_framed_stream(AnyStream(std::move(pair.server)), host_local);
  out.peer =
      vqz_common::transport::make_tcp_framed_stream(AnyStream(std::move(pair.client)), peer_local);
  out.host.set_encryption(SessionEncryption::direction_keys(key_of(1), key_of(2)),
                          vqz_common::transport::test_stream_threads());
  out.peer.set_encryption(SessionEncryption::direction_keys(key_of(2), key_of(1)),
                          vqz_common::transport::test_stream_threads());
  return out;
}

asio::awaitable<bool> ScriptedHandlers::dispatch_message(Connection& conn, vqz::Message message) {
  OnMessage on_message;
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    on_message = on_message_;
  }
  co_return on_message ? on_message(conn, message) : true;
}

asio::awaitable<bool> ScriptedHandlers::send_logon_response(Connection& conn) {
  std::function<bool(Connection&)> logon;
  {
    std::lock_guard lock(mutex_);
    logon = logon_;
  }
  co_return logon ? logon(conn) : true;
}

void ScriptedHandlers::set_on_message(OnMessage on_message) {
  std::lock_guard lock(mutex_);
  on_message_ = std::move(on_message);
}

void ScriptedHandlers::set_logon(std::function<bool(Connection&)> logon) {
  std::lock_guard lock(mutex_);
  logon_ = std::move(logon);
}

std::vector<vqz::Message> ScriptedHandlers::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

ConnectionHarness::ConnectionHarness()
    : server(std::make_shared<interfaces::FakeServerPort>(std::vector<std::string>{
          "audio", "clipboard", "mouse_cursor", "mouse_pos", "monitor0", "monitor1", "camera0"})),
      displays(std::make_shared<interfaces::FakeDisplays>()),
      video(std::make_shared<interfaces::FakeVideo>()),
      input(std::make_shared<interfaces::FakeInput>()),
      host_views(std::make_shared<interfaces::FakeHostViews>()),
      automation(std::make_shared<interfaces::FakeAutomation>()),
      audio_input(std::make_shared<interfaces::FakeAudioInput>()),
      privacy_mode(std::make_shared<interfaces::FakePrivacyMode>()),
      api_events(std::make_shared<interfaces::FakeApiEvents>()),
      handlers(std::make_shared<ScriptedHandlers>()),
      work_(asio::make_work_guard(io)),
      strand_(asio::make_strand(io)),
      peer_strand_(asio::make_strand(io)) {
  thread_ = std::thread([this] { io.run(); });
}

ConnectionHarness::~ConnectionHarness() {
  if (peer_) {
    asio::post(peer_strand_, [this] { peer_.close(); });
  }
  if (done_.valid()) {
    // Time moves on until the task has ended (its waits are on the virtual clock).
    for (int i = 0;
         i < 600 && done_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
         ++i) {
      time.advance(std::chrono::seconds(1));
    }
  }
  work_.reset();
  io.stop();
  thread_.join();
}

void ConnectionHarness::set_option(const std::string& key, const std::string& value) {
  std::lock_guard lock(options_mutex_);
  options_[key] = value;
}

void ConnectionHarness::set_builtin(const std::string& key, const std::string& value) {
  std::lock_guard lock(options_mutex_);
  builtins_[key] = value;
}

ConnectionDeps ConnectionHarness::deps() {
  ConnectionDeps d;
  d.time = &time;
  d.registries = registries;
  d.session_registry = sessions;
  d.lanes = blocking.lanes;
  d.displays = displays;
  d.video = video;
  d.input = input;
  d.host_views = host_views;
  d.automation = automation;
  d.audio_input = audio_input;
  d.privacy_mode = privacy_mode;
  d.api_events = api_events;
  d.handlers = custom_handlers ? custom_handlers : handlers;
  d.port_forward_muxes = port_forward_muxes;
  d.logon = logon;
  d.get_option = [this](std::string_view key) {
    std::lock_guard lock(options_mutex_);
    auto found = options_.find(std::string(key));
    return found == options_.end() ? std::string() : found->second;
  };
  d.read_builtin_setting = [this](std::string_view key) {
    std::lock_guard lock(options_mutex_);
    auto found = builtins_.find(std::string(key));
    return found == builtins_.end() ? std::string() : found->second;
  };
  d.connection_salt = [] { return std::string("salt-for-tests"); };
  d.is_server_role = [this] { return server_role; };
  d.effective_user = [] { return std::string("tester"); };
  d.check_process = [this](std::string_view, bool) { return main_window_runs; };
  d.random = [this] { return fixed_start ? *fixed_start : random_start++; };
  return d;
}

void ConnectionHarness::start(std::function<void(ConnectionArgs&)> tweak) {
  auto pair = keyed_loopback_pair(io);
  peer_ = std::move(pair.peer);
  ConnectionArgs args;
  args.peer_addr = pair.peer_addr;
  args.stream = std::move(pair.host);
  args.id = id_;
  args.server = server;
  if (tweak) tweak(args);
  id_ = args.id;
  done_ = asio::co_spawn(strand_, run_connection(std::move(args), deps()), asio::use_future);
}

bool ConnectionHarness::send(const vqz::Message& message) {
  auto sent = asio::co_spawn(
      peer_strand_,
      [this, message]() -> asio::awaitable<bool> {
        auto bytes = base::proto::message_write_to_bytes(message);
        if (!bytes) co_return false;
        co_return static_cast<bool>(co_await peer_.send(std::move(bytes)));
      },
      asio::use_future);
  return sent.get();
}

std::optional<vqz::Message> ConnectionHarness::receive(std::uint64_t ms) {
  auto got = asio::co_spawn(
      peer_strand_,
      [this, ms]() -> asio::awaitable<std::optional<vqz::Message>> {
        auto frame =
            co_await vqz_common::runtime::timeout_future<std::optional<base::proto::Bytes>>(
                ms, peer_.next());
        if (frame && !*frame) ended_ = true;
        if (!frame && frame.error().kind() != base::ErrorKind::kTimeout) ended_ = true;
        if (!frame || !*frame) co_return std::nullopt;
        auto message = base::proto::parse_message_from_bytes(**frame);
        if (!message) co_return std::nullopt;
        co_return std::move(*message);
      },
      asio::use_future);
  return got.get();
}

std::optional<std::vector<std::uint8_t>> ConnectionHarness::receive_frame(std::uint64_t ms) {
  auto got = asio::co_spawn(
      peer_strand_,
      [this, ms]() -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
        auto frame =
            co_await vqz_common::runtime::timeout_future<std::optional<base::proto::Bytes>>(
                ms, peer_.next());
        if (frame && !*frame) ended_ = true;
        if (!frame || !*frame) co_return std::nullopt;
        co_return (*frame)->to_vector();
      },
      asio::use_future);
  return got.get();
}

std::optional<vqz::Message> ConnectionHarness::receive_until(
    const std::function<bool(const vqz::Message&)>& pred, std::uint64_t ms) {
  for (;;) {
    auto message = receive(ms);
    if (!message) return std::nullopt;
    if (pred(*message)) return message;
    skipped.push_back(std::move(*message));
  }
}

std::optional<vqz::LoginResponse> ConnectionHarness::log_in(const vqz::Message& login) {
  EXPECT_TRUE(send(login));
  auto answer = receive_until([](const vqz::Message& m) { return m.has_login_response(); });
  if (!answer) return std::nullopt;
  return answer->login_response();
}

void ConnectionHarness::close_peer() {
  asio::co_spawn(
      peer_strand_,
      [this]() -> asio::awaitable<void> {
        peer_.close();
        co_return;
      },
      asio::use_future)
      .get();
}

void ConnectionHarness::advance(std::chrono::nanoseconds length, std::chrono::nanoseconds step) {
  while (length > std::chrono::nanoseconds::zero()) {
    const auto d = std::min(length, step);
    time.wait_for_sleepers(1, std::chrono::seconds(2));
    time.advance(d);
    length -= d;
  }
  time.wait_for_sleepers(1, std::chrono::seconds(2));
}

void ConnectionHarness::on_strand(std::function<void()> body) {
  asio::co_spawn(
      strand_,
      [body = std::move(body)]() -> asio::awaitable<void> {
        body();
        co_return;
      },
      asio::use_future)
      .get();
}

bool ConnectionHarness::wait_done(std::chrono::milliseconds real) {
  if (!done_.valid()) return true;
  return done_.wait_for(real) == std::future_status::ready;
}

}  // namespace libquorvane::server::connection::testing
