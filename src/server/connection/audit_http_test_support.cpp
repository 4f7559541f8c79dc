#include "src/server/connection/audit_http_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <utility>

namespace libquorvane::server::connection::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct ScriptedHttpServer::State {
  explicit State(FakeTimeSource* virtual_clock) : clock(virtual_clock) {}

  asio::io_context io;
  tcp::acceptor acceptor{io};
  FakeTimeSource* clock;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::deque<ScriptedAnswer> script;
  ScriptedAnswer otherwise;
  std::vector<RecordedRequest> requests;

  TimeSource::time_point now() const {
    return clock ? clock->now() : std::chrono::steady_clock::now();
  }

  ScriptedAnswer record(RecordedRequest request) {
    std::lock_guard lock(mutex);
    request.at = now();
    request.real_at = std::chrono::steady_clock::now();
    requests.push_back(std::move(request));
    arrived.notify_all();
    if (script.empty()) return otherwise;
    ScriptedAnswer next = std::move(script.front());
    script.pop_front();
    return next;
  }
};

namespace {

asio::awaitable<void> serve(ScriptedHttpServer::State* state, tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // As large as any report the tests send.
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    co_await http::async_read(socket, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto& request = parser.get();
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    recorded.content_type = std::string(request[http::field::content_type]);
    recorded.body = std::move(request.body());
    const bool keep_alive = request.keep_alive();
    ScriptedAnswer answer = state->record(std::move(recorded));

    if (answer.delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), answer.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (state->clock && answer.takes.count() > 0) state->clock->advance(answer.takes);
    if (answer.drop) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
      co_return;
    }
    http::response<http::string_body> response;
    response.result(answer.status);
    response.version(11);
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(answer.body);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(ScriptedHttpServer::State* state) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(FakeTimeSource* clock)
    : state_(std::make_unique<State>(clock)) {
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(local.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(local);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  state_->io.stop();
  if (thread_.joinable()) thread_.join();
}

void ScriptedHttpServer::script(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(state_->mutex);
  for (auto& answer : answers) state_->script.push_back(std::move(answer));
}

void ScriptedHttpServer::answer_otherwise(ScriptedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->otherwise = std::move(answer);
}

std::string ScriptedHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool ScriptedHttpServer::wait_for_requests(std::size_t count,
                                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

}  // namespace libquorvane::server::connection::testing
