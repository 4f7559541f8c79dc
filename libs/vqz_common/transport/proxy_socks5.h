#pragma once

// The client side of SOCKS5 (RFC 1928) with user name and password authentication (RFC 1929),
// over a TCP connection already made to the proxy. The messages are built and read by pure
// functions; socks5_connect runs them over the socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/proxy_description.h"

namespace vqz_common::transport {

using ByteVector = std::vector<std::uint8_t>;

ByteVector socks5_greeting(bool with_password);
// The proxy's choice of method: "" when it is the one offered, else the error text.
std::optional<std::string> check_socks5_method(std::span<const std::uint8_t, 2> reply,
                                               bool with_password);
std::expected<ByteVector, std::string> socks5_password_request(const Credentials& credentials);
std::optional<std::string> check_socks5_password_reply(std::span<const std::uint8_t, 2> reply);
ByteVector socks5_connect_request(const ProxyTarget& target);

// The length of the whole connect reply once its first 5 bytes are known, or the error text.
std::expected<std::size_t, std::string> socks5_reply_length(std::span<const std::uint8_t, 5> head);
// The address the proxy bound for the tunnel, or the error text (the refusal's meaning for a
// failure code).
std::expected<ProxyTarget, std::string> parse_socks5_reply(std::span<const std::uint8_t> reply);

// The text of an RFC 1928 reply code.
std::string socks5_reply_text(std::uint8_t code);

// Negotiates the tunnel to `target`, with password authentication when `credentials` is set.
boost::asio::awaitable<base::Result<void>> socks5_connect(
    boost::asio::ip::tcp::socket& socket, const ProxyTarget& target,
    const std::optional<Credentials>& credentials);

}  // namespace vqz_common::transport
