#pragma once

// What a scripted controlling peer (tools/test-rendezvous's TestPeer) says to the server in the
// end-to-end tests: waiting for a message of a kind, sending one, logging in, chat.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libs/vqz_common/transport/framed_stream.h"
#include "tools/test-rendezvous/test_peer.h"

namespace peer_exchange {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

// The next message for which `want` holds, within `ms`; the others on the way are appended to
// `seen` (when given). None when the time ran out or the stream ended.
inline asio::awaitable<std::optional<vqz::Message>> receive_until(
    FramedStream& stream, std::function<bool(const vqz::Message&)> want,
    std::vector<vqz::Message>* seen = nullptr, std::int64_t ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) co_return std::nullopt;
    auto message =
        co_await test_rendezvous::receive_message(stream, static_cast<std::uint64_t>(left));
    if (!message) co_return std::nullopt;
    if (want(*message)) co_return std::move(*message);
    if (seen) seen->push_back(std::move(*message));
  }
}

inline asio::awaitable<bool> send(FramedStream& stream, const vqz::Message& message) {
  co_return static_cast<bool>(co_await test_rendezvous::send_message(stream, message));
}

using SessionKind = decltype(test_rendezvous::LoginOptions::session);

// Reads the Hash, logs in with `options` (as an agent's connection when `agent`) and returns the
// LoginResponse that came within `answer_ms` (none when it did not).
inline asio::awaitable<std::optional<vqz::LoginResponse>> log_in_with(
    FramedStream& stream, test_rendezvous::LoginOptions options, std::int64_t answer_ms = 10000,
    bool agent = false) {
  auto hash = co_await receive_until(stream, [](const auto& m) { return m.has_hash(); });
  if (!hash) co_return std::nullopt;
  auto login = test_rendezvous::login_message(options, hash->hash());
  login.mut_login_request().agent_connection = agent;
  if (!co_await send(stream, login)) co_return std::nullopt;
  auto answer = co_await receive_until(
      stream, [](const auto& m) { return m.has_login_response(); }, nullptr, answer_ms);
  if (!answer) co_return std::nullopt;
  co_return answer->login_response();
}

// As log_in_with, as session 4711 of `kind` with `password` (none: an empty one).
inline asio::awaitable<std::optional<vqz::LoginResponse>> log_in(
    FramedStream& stream, std::string id, SessionKind kind, std::optional<std::string> password,
    std::int64_t answer_ms = 10000, bool agent = false) {
  test_rendezvous::LoginOptions options{
      .id = id, .session_id = 4711, .password = std::move(password), .session = std::move(kind)};
  co_return co_await log_in_with(stream, std::move(options), answer_ms, agent);
}

inline bool is_chat(const vqz::Message& m, const std::string& text) {
  return m.has_misc() && m.misc().has_chat_message() && m.misc().chat_message().text == text;
}

inline vqz::Message chat_message(const std::string& text) {
  vqz::Message m;
  m.mut_misc().mut_chat_message().text = text;
  return m;
}

}  // namespace peer_exchange
