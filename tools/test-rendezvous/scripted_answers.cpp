// Scripted answers to the controlling side's requests (the broker answers when none is set):
//
//   --punch-answer=MODE   how a PunchHoleRequest is answered:
//       broker              the broker's answer (the default)
//       silent              never
//       failure:N           PunchHoleResponse without address, `failure` = N
//       other-failure:TEXT  PunchHoleResponse without address, `other_failure` = TEXT
//       addr17              PunchHoleResponse whose `socket_addr` has 17 bytes
//       oversized           as `answer`, with 100 KiB of `other_failure` text (a frame larger
//                           than an ID server's answer may be)
//       answer              PunchHoleResponse with the requester's own address (nobody listens
//                           there), `nat_type` --punch-nat, this relay, a signed identity
//       answer-no-relay     the same without `relay_server`
//       relay-response      RelayResponse with a fresh uuid, this relay and a signed identity
//       relay-refused:TEXT  RelayResponse with `refuse_reason` = TEXT
//       relay-no-uuid       RelayResponse without uuid
//       unexpected          a ConfigUpdate, then as `answer`
//       empty               a message without content, then as `answer`
//   --punch-nat=N         `nat_type` of a scripted answer (default 2)
//   --punch-addr=IP:PORT  the peer address of a scripted answer (default the requester's own)
//   --punch-webrtc-answer=TEXT   `webrtc_sdp_answer` of a scripted `answer`
//   --punch-ice=N         before a scripted answer, N IceCandidate messages "cand-1".."cand-N"
//                         with `session_key` --punch-ice-key (default "fake-key"), then one with
//                         another key and one without candidate text
//   --relay-answer=MODE   how a RequestRelay is answered:
//       broker              the broker's answer (the default)
//       accept              RelayResponse with the request's uuid and an empty refuse reason
//       refuse:TEXT         RelayResponse with `refuse_reason` = TEXT
//       silent              never
//
// The signed identity vouches for the requested ID with a key made for this run, in the form the
// broker's --identity names (signed, wrong-key, other-id, none, unsigned).
//
// Events: "punch-fields <id> nat_type=N force_relay=0|1 version=V conn_type=N udp_port=N
// token=<set|-> licence_key=<set|-> switch_code=<set|-> offer=<text|-> secured=0|1", "relay-fields
// <id> uuid=<uuid> relay_server=<text|-> secure=0|1 conn_type=N token=<set|-> switch_code=<set|->
// secured=0|1".

#include "tools/test-rendezvous/scripted_answers.h"

#include <sodium.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/uuid_text.h"
#include "libs/vqz_common/transport/socket_addr.h"
#include "tools/test-rendezvous/identity_record.h"

namespace test_rendezvous {
namespace {

struct Script {
  std::string punch = "broker";
  std::string relay = "broker";
  std::int32_t nat = 2;
  std::string webrtc_answer;
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  std::int64_t ice = 0;
  std::string ice_key = "fake-key";
  std::vector<std::uint8_t> host_pk;
  // The broker's --identity variant.
  std::string identity = "signed";
};

Script& script() {
  static Script state;
  return state;
}

std::string set_or_dash(const std::string& text) { return text.empty() ? "-" : "set"; }
std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

bool starts(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
std::string after(const std::string& text, const char* prefix) {
  return text.substr(std::string(prefix).size());
}

class ScriptedAnswersOptions final : public Service {
 public:
  std::string_view name() const override { return "scripted-answers"; }
  base::Result<void> start(ServerContext& ctx) override {
    Script& s = script();
    s.punch = ctx.options().get("punch-answer", "broker");
    static const char* const kPunch[] = {
        "broker",         "silent",        "addr17",     "answer", "answer-no-relay",
        "relay-response", "relay-no-uuid", "unexpected", "empty",  "oversized"};
    bool known = starts(s.punch, "failure:") || starts(s.punch, "other-failure:") ||
                 starts(s.punch, "relay-refused:");
    for (const char* mode : kPunch) known = known || s.punch == mode;
    if (!known) return base::make_error("--punch-answer: unknown mode \"" + s.punch + "\"");
    if (starts(s.punch, "failure:")) {
      const std::string n = after(s.punch, "failure:");
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 3) {
        return base::make_error("--punch-answer=failure:N wants a number");
      }
    }
    auto nat = ctx.options().get_int("punch-nat", 2, 0, 2);
    if (!nat) return std::unexpected(nat.error());
    s.nat = static_cast<std::int32_t>(*nat);
    s.webrtc_answer = ctx.options().get("punch-webrtc-answer", "");
    if (const std::string addr = ctx.options().get("punch-addr", ""); !addr.empty()) {
      const auto colon = addr.rfind(':');
      boost::system::error_code ec;
      const auto ip = boost::asio::ip::make_address(addr.substr(0, colon), ec);
      const std::string port = colon == std::string::npos ? "" : addr.substr(colon + 1);
      if (colon == std::string::npos || ec || port.empty() || port.size() > 5 ||
          port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        return base::make_error("--punch-addr wants IP:PORT, not \"" + addr + "\"");
      }
      s.peer = boost::asio::ip::tcp::endpoint(ip, static_cast<std::uint16_t>(std::stoi(port)));
    }
    auto ice = ctx.options().get_int("punch-ice", 0, 0, 100000);
    if (!ice) return std::unexpected(ice.error());
    s.ice = *ice;
    s.ice_key = ctx.options().get("punch-ice-key", "fake-key");
    s.relay = ctx.options().get("relay-answer", "broker");
    if (s.relay != "broker" && s.relay != "accept" && s.relay != "silent" &&
        !starts(s.relay, "refuse:")) {
      return base::make_error("--relay-answer: unknown mode \"" + s.relay + "\"");
    }
    s.identity = ctx.options().get("identity", "signed");
    // The host key the scripted identities vouch for.
    std::vector<std::uint8_t> secret(crypto_sign_SECRETKEYBYTES);
    s.host_pk.resize(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(s.host_pk.data(), secret.data());
    sodium_memzero(secret.data(), secret.size());
    return {};
  }
};

TEST_RENDEZVOUS_SERVICE("scripted-answers", 7,
                        [] { return std::make_unique<ScriptedAnswersOptions>(); });

base::proto::Bytes bytes_of(const std::vector<std::uint8_t>& v) {
  return base::proto::Bytes(std::span<const std::uint8_t>(v));
}

base::proto::Bytes vouched_identity(RendezvousConnection& c, const std::string& id) {
  const std::string& variant = script().identity;
  if (variant == "none") return {};
  IdentityRecord record;
  record.id = variant == "other-id" ? id + "-other" : id;
  record.pk = script().host_pk;
  if (variant == "unsigned") return bytes_of(encode_identity_record(record));
  std::vector<std::uint8_t> secret = c.ctx->keys().secret_key;
  if (variant == "wrong-key") {
    std::vector<std::uint8_t> other_public(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(other_public.data(), secret.data());
  }
  auto signed_bytes = sign_combined(encode_identity_record(record), secret);
  sodium_memzero(secret.data(), secret.size());
  return bytes_of(signed_bytes);
}

vqz::RendezvousMessage punch_answer(RendezvousConnection& c, const std::string& id, bool relay) {
  vqz::RendezvousMessage reply;
  auto& response = reply.mut_punch_hole_response();
  response.socket_addr =
      bytes_of(vqz_common::transport::mangle_socket_addr(script().peer.value_or(c.peer)));
  response.pk = vouched_identity(c, id);
  if (relay) response.relay_server = c.ctx->shared()["relay-address"];
  response.set_nat_type(static_cast<vqz::NatType>(script().nat));
  response.webrtc_sdp_answer = script().webrtc_answer;
  return reply;
}

}  // namespace

boost::asio::awaitable<bool> scripted_punch_answer(RendezvousConnection& c,
                                                   const vqz::RendezvousMessage& msg) {
  const auto& request = msg.punch_hole_request();
  c.ctx->event(
      "punch-fields " + or_dash(request.id) +
      " nat_type=" + std::to_string(static_cast<int>(request.nat_type)) +
      " force_relay=" + (request.force_relay ? "1" : "0") + " version=" + or_dash(request.version) +
      " conn_type=" + std::to_string(static_cast<int>(request.conn_type)) +
      " udp_port=" + std::to_string(request.udp_port) + " token=" + set_or_dash(request.token) +
      " licence_key=" + set_or_dash(request.licence_key) +
      " switch_code=" + set_or_dash(request.switch_code) +
      " offer=" + or_dash(request.webrtc_sdp_offer) + " secured=" + (c.secured ? "1" : "0"));
  const std::string& mode = script().punch;
  if (mode == "broker") co_return false;
  if (mode == "silent") co_return true;
  const std::int64_t ice = script().ice;
  for (std::int64_t i = 1; ice > 0 && i <= ice + 2; ++i) {
    vqz::RendezvousMessage candidate;
    auto& entry = candidate.mut_ice_candidate();
    entry.id = request.id;
    entry.session_key = i == ice + 1 ? "other-key" : script().ice_key;
    if (i <= ice + 1) entry.candidate = "cand-" + std::to_string(i);
    if (!co_await c.send(candidate)) co_return true;
  }
  vqz::RendezvousMessage reply;
  if (starts(mode, "failure:")) {
    reply.mut_punch_hole_response().failure =
        static_cast<vqz::PunchHoleResponse_Failure>(std::stoi(after(mode, "failure:")));
  } else if (starts(mode, "other-failure:")) {
    auto& response = reply.mut_punch_hole_response();
    response.failure = vqz::PunchHoleResponse_Failure::OFFLINE;
    response.other_failure = after(mode, "other-failure:");
  } else if (mode == "addr17") {
    reply = punch_answer(c, request.id, true);
    reply.mut_punch_hole_response().socket_addr = bytes_of(std::vector<std::uint8_t>(17, 7));
  } else if (mode == "oversized") {
    reply = punch_answer(c, request.id, true);
    reply.mut_punch_hole_response().other_failure = std::string(100 * 1024, 'x');
  } else if (mode == "answer" || mode == "answer-no-relay") {
    reply = punch_answer(c, request.id, mode == "answer");
  } else if (starts(mode, "relay-")) {
    auto& response = reply.mut_relay_response();
    response.relay_server = c.ctx->shared()["relay-address"];
    if (mode == "relay-response") response.uuid = base::random_uuid_text();
    if (starts(mode, "relay-refused:")) response.refuse_reason = after(mode, "relay-refused:");
    response.set_pk(vouched_identity(c, request.id));
    c.ctx->event("scripted-relay uuid=" + or_dash(response.uuid));
  } else {
    // "unexpected" and "empty": one message the controlling side does not expect first.
    vqz::RendezvousMessage first;
    if (mode == "unexpected") first.mut_config_update().serial = 1;
    if (!co_await c.send(first)) co_return true;
    reply = punch_answer(c, request.id, true);
  }
  (void)co_await c.send(reply);
  co_return true;
}

boost::asio::awaitable<bool> scripted_relay_answer(RendezvousConnection& c,
                                                   const vqz::RendezvousMessage& msg) {
  const auto& request = msg.request_relay();
  c.ctx->event(
      "relay-fields " + or_dash(request.id) + " uuid=" + or_dash(request.uuid) +
      " relay_server=" + or_dash(request.relay_server) + " secure=" + (request.secure ? "1" : "0") +
      " conn_type=" + std::to_string(static_cast<int>(request.conn_type)) +
      " token=" + set_or_dash(request.token) + " switch_code=" + set_or_dash(request.switch_code) +
      " secured=" + (c.secured ? "1" : "0"));
  const std::string& mode = script().relay;
  if (mode == "broker") co_return false;
  if (mode == "silent") co_return true;
  vqz::RendezvousMessage reply;
  auto& response = reply.mut_relay_response();
  response.uuid = request.uuid;
  response.relay_server = c.ctx->shared()["relay-address"];
  if (starts(mode, "refuse:")) response.refuse_reason = after(mode, "refuse:");
  (void)co_await c.send(reply);
  co_return true;
}

}  // namespace test_rendezvous
