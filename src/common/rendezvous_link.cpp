#include "src/common/rendezvous_link.h"

#include <sodium.h>

#include <string_view>

#include "libs/base/proto/engine.h"
#include "libs/base/proto/message_codec.h"
#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/key_exchange.h"

namespace libquorvane::common {

void limit_rendezvous_frames(FramedStream& stream) {
  if (!stream) return;
  if (auto* tcp_stream = stream.get_if<vqz_common::transport::TcpFramedStream>()) {
    tcp_stream->connection().set_max_payload_length(kMaxRendezvousFrame);
  }
}

namespace se = vqz_common::transport;
using vqz_common::transport::StreamThreads;
using vqz_common::transport::TransportKind;

namespace {

constexpr std::string_view kTarget = "libquorvane::common";
constexpr std::string_view kParamsLabel = "qvkx-params";

// The ID server this build talks to unless the option "key" names another one.
constexpr std::string_view kBuiltinServerKey = "ki6pqwdVYytQg35LptuHkfPsuOAbiJBnbsD0TI33NeU=";

// The signed content of a combined-form signature, or nothing.
std::optional<std::vector<std::uint8_t>> open_signed(const base::proto::Bytes& signed_message,
                                                     const std::vector<std::uint8_t>& pk) {
  if (signed_message.size() < crypto_sign_BYTES) return std::nullopt;
  std::vector<std::uint8_t> out(signed_message.size());
  unsigned long long length = 0;
  if (crypto_sign_open(out.data(), &length, signed_message.data(), signed_message.size(),
                       pk.data()) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::optional<vqz::KeyExchangeParams> open_params(const base::proto::Bytes& signed_params,
                                                  const std::vector<std::uint8_t>& pk) {
  auto content = open_signed(signed_params, pk);
  if (!content || content->size() < kParamsLabel.size() ||
      !std::equal(kParamsLabel.begin(), kParamsLabel.end(), content->begin())) {
    return std::nullopt;
  }
  auto params = base::proto::parse_from_bytes<vqz::KeyExchangeParams>(
      std::span<const std::uint8_t>(*content).subspan(kParamsLabel.size()), 100);
  if (!params) return std::nullopt;
  return std::move(*params);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(const std::string& text) {
  if (text.empty() || !base::sodium_ready()) return std::nullopt;
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string builtin_rendezvous_server_key() { return std::string(kBuiltinServerKey); }

asio::awaitable<std::string> get_rendezvous_server_key(bool sync, RootOptionsFetcher root,
                                                       std::string builtin) {
  std::string key;
  if (sync) {
    key = vqz_common::config::get_option("key");
  } else if (root) {
    if (auto options = co_await root()) {
      if (auto it = options->find("key"); it != options->end()) key = it->second;
    }
  }
  if (key.empty()) key = std::move(builtin);
  co_return key;
}

// Not a coroutine: the arguments are made here, not inside a caller's co_await expression.
asio::awaitable<std::string> get_rendezvous_server_key(bool sync) {
  return get_rendezvous_server_key(sync, {}, builtin_rendezvous_server_key());
}

asio::awaitable<base::Result<bool>> rendezvous_key_exchange_client(FramedStream& stream,
                                                                   const std::string& key_text,
                                                                   bool log_secured,
                                                                   StreamThreads& threads,
                                                                   std::uint64_t timeout_ms) {
  auto server_key = decode_base64(key_text);
  if (!server_key || server_key->size() != crypto_sign_PUBLICKEYBYTES) {
    co_return base::make_error("Handshake failed: invalid public key from rendezvous server");
  }

  auto received = co_await vqz_common::transport::timeout_future<std::optional<base::proto::Bytes>>(
      timeout_ms, stream.next());
  if (!received) {
    if (received.error().kind() == base::ErrorKind::kTimeout) {
      co_return std::unexpected(received.error());
    }
    co_return false;
  }
  if (!*received) co_return false;
  auto msg = base::proto::rendezvous_message_parse(std::span<const std::uint8_t>(**received));
  if (!msg || !msg->has_key_exchange()) co_return false;
  const vqz::KeyExchange& offer = msg->key_exchange();

  if (offer.keys.size() != 1) {
    co_return base::make_error("Handshake failed: invalid key exchange message");
  }
  auto their_pk = open_signed(offer.keys.front(), *server_key);
  if (!their_pk) co_return base::make_error("Signature mismatch in key exchange");
  if (their_pk->size() != crypto_box_PUBLICKEYBYTES) {
    co_return base::make_error("Wrong their public length in key exchange");
  }

  const bool marker = ((*their_pk)[31] & 0x80) != 0;
  if (marker || !offer.signed_params.empty()) {
    auto params = open_params(offer.signed_params, *server_key);
    if (!params) co_return base::make_error("Missing or invalid signed key exchange parameters");
    if (params->pk.size() != crypto_box_PUBLICKEYBYTES ||
        !std::equal(their_pk->begin(), their_pk->end(), params->pk.data()) ||
        params->version != offer.version) {
      co_return base::make_error("Key exchange version or public key does not match its signature");
    }
  }

  auto crypto = key_exchange_crypto(std::span<const std::uint8_t, 32>(their_pk->data(), 32));
  if (!crypto) co_return std::unexpected(crypto.error());
  const std::uint32_t chosen = offer.version != 0 ? 1 : 0;

  vqz::RendezvousMessage answer;
  auto& kx = answer.mut_key_exchange();
  kx.keys.push_back(base::proto::Bytes(std::span<const std::uint8_t>(crypto->our_public_key)));
  kx.keys.push_back(base::proto::Bytes(std::span<const std::uint8_t>(crypto->sealed_key)));
  kx.version = chosen;
  auto sent = co_await vqz_common::transport::timeout_future<void>(
      timeout_ms, stream.send(base::proto::rendezvous_message_write_to_bytes(answer)));
  if (!sent) co_return std::unexpected(sent.error());

  KeyExchangeTranscript transcript{crypto->our_public_key, *their_pk, offer.version, chosen};
  if (auto installed =
          check_key_exchange_version(stream, crypto->session_key, true, transcript, threads);
      !installed) {
    co_return std::unexpected(installed.error());
  }
  if (log_secured) LOG_INFO(kTarget, "Connection secured");
  co_return true;
}

asio::awaitable<base::Result<void>> secure_rendezvous_stream(FramedStream& stream,
                                                             const std::string& key_text,
                                                             StreamThreads& threads,
                                                             std::uint64_t timeout_ms) {
  if (vqz_common::config::get_option("allow-websocket") == "Y") co_return base::Result<void>{};
  auto secured =
      co_await rendezvous_key_exchange_client(stream, key_text, true, threads, timeout_ms);
  if (!secured) co_return std::unexpected(secured.error());
  co_return base::Result<void>{};
}

}  // namespace libquorvane::common
