#include "libs/vqz_common/transport/proxy_socks5.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vqz_common::transport {

namespace asio = boost::asio;

namespace {
constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kPassword = 0x02;
constexpr std::uint8_t kNoAcceptable = 0xFF;
constexpr std::uint8_t kIpv4 = 1, kDomain = 3, kIpv6 = 4;
}  // namespace

ByteVector socks5_greeting(bool with_password) {
  return {kVersion, 1, with_password ? kPassword : kNoAuth};
}

std::optional<std::string> check_socks5_method(std::span<const std::uint8_t, 2> reply,
                                               bool with_password) {
  if (reply[0] != kVersion) return "Invalid response version";
  if (reply[1] == kNoAcceptable) return "No acceptable auth methods";
  if (reply[1] != (with_password ? kPassword : kNoAuth)) return "Unknown auth method";
  return std::nullopt;
}

std::expected<ByteVector, std::string> socks5_password_request(const Credentials& credentials) {
  if (credentials.username.empty() || credentials.username.size() > 255) {
    return std::unexpected(std::string("Invalid auth username"));
  }
  if (credentials.password.empty() || credentials.password.size() > 255) {
    return std::unexpected(std::string("Invalid auth password"));
  }
  ByteVector out{1, static_cast<std::uint8_t>(credentials.username.size())};
  out.insert(out.end(), credentials.username.begin(), credentials.username.end());
  out.push_back(static_cast<std::uint8_t>(credentials.password.size()));
  out.insert(out.end(), credentials.password.begin(), credentials.password.end());
  return out;
}

std::optional<std::string> check_socks5_password_reply(std::span<const std::uint8_t, 2> reply) {
  if (reply[0] != 1) return "Invalid response version";
  if (reply[1] != 0) return "Password auth failure";
  return std::nullopt;
}

ByteVector socks5_connect_request(const ProxyTarget& target) {
  ByteVector out{kVersion, 1, 0};
  std::uint16_t port;
  if (const auto* endpoint = std::get_if<Endpoint>(&target)) {
    auto address = endpoint->address();
    if (address.is_v4()) {
      out.push_back(kIpv4);
      auto b = address.to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(kIpv6);
      auto b = address.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    port = endpoint->port();
  } else {
    const auto& domain = std::get<DomainTarget>(target);
    out.push_back(kDomain);
    // Longer names never get here: the target conversion refuses them.
    out.push_back(static_cast<std::uint8_t>(domain.host.size()));
    out.insert(out.end(), domain.host.begin(), domain.host.end());
    port = domain.port;
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

std::string socks5_reply_text(std::uint8_t code) {
  switch (code) {
    case 0:
      return "Succeeded";
    case 1:
      return "General SOCKS server failure";
    case 2:
      return "Connection not allowed by ruleset";
    case 3:
      return "Network unreachable";
    case 4:
      return "Host unreachable";
    case 5:
      return "Connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "Command not supported";
    case 8:
      return "Address type not supported";
    default:
      return "Unknown error";
  }
}

std::expected<std::size_t, std::string> socks5_reply_length(std::span<const std::uint8_t, 5> head) {
  if (head[0] != kVersion) return std::unexpected(std::string("Invalid response version"));
  if (head[1] != 0) return std::unexpected(socks5_reply_text(head[1]));
  if (head[2] != 0) return std::unexpected(std::string("Invalid reserved byte"));
  switch (head[3]) {
    case kIpv4:
      return 4 + 4 + 2;
    case kIpv6:
      return 4 + 16 + 2;
    case kDomain:
      return 4 + 1 + std::size_t{head[4]} + 2;
    default:
      return std::unexpected(std::string("Unknown address type"));
  }
}

std::expected<ProxyTarget, std::string> parse_socks5_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() < 5) return std::unexpected(std::string("Unexpected end of reply"));
  auto length = socks5_reply_length(reply.first<5>());
  if (!length) return std::unexpected(length.error());
  if (reply.size() != *length) return std::unexpected(std::string("Unexpected end of reply"));
  std::uint16_t port = static_cast<std::uint16_t>((reply[*length - 2] << 8) | reply[*length - 1]);
  switch (reply[3]) {
    case kIpv4: {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(reply.begin() + 4, 4, b.begin());
      return ProxyTarget(Endpoint(asio::ip::address_v4(b), port));
    }
    case kIpv6: {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(reply.begin() + 4, 16, b.begin());
      return ProxyTarget(Endpoint(asio::ip::address_v6(b), port));
    }
    default:
      return ProxyTarget(
          DomainTarget{std::string(reply.begin() + 5, reply.begin() + 5 + reply[4]), port});
  }
}

namespace {

asio::awaitable<base::Result<void>> write_all(asio::ip::tcp::socket& socket,
                                              const ByteVector& bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kIo);
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> read_exactly(asio::ip::tcp::socket& socket,
                                                 std::span<std::uint8_t> out) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()),
                                           asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::eof)
    co_return base::make_error("Unexpected end of reply", base::ErrorKind::kIo);
  if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kIo);
  co_return base::Result<void>{};
}

}  // namespace

asio::awaitable<base::Result<void>> socks5_connect(asio::ip::tcp::socket& socket,
                                                   const ProxyTarget& target,
                                                   const std::optional<Credentials>& credentials) {
  const bool with_password = credentials.has_value();
  std::optional<ByteVector> auth_request;
  if (credentials) {
    auto request = socks5_password_request(*credentials);
    if (!request) co_return base::make_error(request.error());
    auth_request = std::move(*request);
  }
  if (auto r = co_await write_all(socket, socks5_greeting(with_password)); !r) co_return r;
  std::array<std::uint8_t, 2> method{};
  if (auto r = co_await read_exactly(socket, method); !r) co_return r;
  if (auto bad = check_socks5_method(method, with_password)) co_return base::make_error(*bad);
  if (auth_request) {
    if (auto r = co_await write_all(socket, *auth_request); !r) co_return r;
    std::array<std::uint8_t, 2> status{};
    if (auto r = co_await read_exactly(socket, status); !r) co_return r;
    if (auto bad = check_socks5_password_reply(status)) co_return base::make_error(*bad);
  }
  if (auto r = co_await write_all(socket, socks5_connect_request(target)); !r) co_return r;
  ByteVector reply(5);
  if (auto r = co_await read_exactly(socket, reply); !r) co_return r;
  auto length = socks5_reply_length(std::span<const std::uint8_t, 5>(reply.data(), 5));
  if (!length) co_return base::make_error(length.error());
  reply.resize(*length);
  if (auto r = co_await read_exactly(socket, std::span(reply).subspan(5)); !r) co_return r;
  auto bound = parse_socks5_reply(reply);
  if (!bound) co_return base::make_error(bound.error());
  co_return base::Result<void>{};
}

}  // namespace vqz_common::transport
