// The ID server's broker: hosts register their ID (and long-term key), controlling peers ask
// for a host by ID, and the requests go to the host's link; the host's answers come back on
// any link (a fresh one, as hosts open) and are matched to the waiting requester by the address
// the request carried.
//
//   --register=RULES   how RegisterPeer and RegisterPk are answered, a comma-separated list of
//                      [ID:]MODE (a rule without ID holds for every ID not named):
//                      ok (the default), not-deployed, uuid-mismatch, silent (nothing answered);
//                      for RegisterPk also id-exists, too-frequent, invalid-id-format,
//                      not-support, server-error, unknown (result 1, a value no client knows)
//                      and other-message (a RegisterPeerResponse in place of the answer)
//   --keep-alive=N     the keep_alive (seconds) of RegisterPkResponse, default 0
//   --identity=signed  PunchHoleResponse and RelayResponse carry the host's identity (ID and
//                      registered key) signed with this server's key (the default);
//              wrong-key   signed with another key
//              other-id    the signed ID is not the requested one
//              none        no identity
//              unsigned    the record without a signature
//   --webrtc=forward   IceCandidate goes on to the other side of its session: a host's (its
//                      socket_addr names a requester that sent an offer) to that requester, a
//                      requester's (its id names a host) to the host's link, later ones of a
//                      known session key to the side that did not send it (the default);
//            withhold  candidates are recorded and never forwarded
//            flip-fingerprint  as forward, and one digit of the answer's DTLS fingerprint is
//                      changed on its way to the requester
//            mitm      a man in the middle (webrtc_mitm.h): the requester's offer is answered
//                      and the host offered by data channels of this server (their options'
//                      "ice-servers" from --ice-servers), which take every candidate and bridge
//                      the two channels
//
// A host counts as online while the link of its last RegisterPeer or RegisterPk is open; an ID
// nobody registered gets ID_NOT_EXIST, a registered one whose link closed OFFLINE (relay:
// the refuse reasons "ID does not exist" and "Remote desktop is offline").
//
// Events: "register-peer <id> request_pk=<0|1>|silent", "register-pk <id>
// result=<RESULT>|silent|other-message pk=<length> uuid=<text>", "punch-request <id>
// <forwarded|ID_NOT_EXIST|OFFLINE>", "punch-sent <id> <matched|unmatched>", "relay-request <id>
// uuid=<uuid> secure=<0|1> <forwarded|refused>", "relay-response <id> uuid=<uuid>
// <matched|unmatched>", "ice-forward <session key> <to-requester|to-host|withheld|unrouted>",
// "webrtc-answer <flipped|unreadable|mitm|unreadable ERROR>" (only the modes that change the
// answer say so; forward passes it on silently), "webrtc-offer <mitm|unanswered ERROR>",
// "ice-forward <session key> to-mitm".

#include "tools/test-rendezvous/broker.h"

#include <sodium.h>

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libs/vqz_common/transport/socket_addr.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/sdp.h"
#include "tools/test-rendezvous/identity_record.h"
#include "tools/test-rendezvous/rendezvous_handlers.h"
#include "tools/test-rendezvous/scripted_answers.h"
#include "tools/test-rendezvous/webrtc_mitm.h"

namespace test_rendezvous {
namespace {

namespace asio = boost::asio;
using vqz_common::transport::mangle_socket_addr;
using vqz_common::transport::unmangle_socket_addr;
using Result = vqz::RegisterPkResponse_Result;

struct Host {
  std::vector<std::uint8_t> pk;
  std::string uuid;
  std::weak_ptr<RendezvousConnection> link;
};

struct Pending {
  std::weak_ptr<RendezvousConnection> requester;
  std::string id;
  std::string uuid;
};

// The two sides of one WebRTC session, as its candidates named them.
struct WebRtcSides {
  std::weak_ptr<RendezvousConnection> requester;
  std::string host_id;
};

struct Broker {
  std::map<std::string, std::string> modes;  // ID -> mode; "" holds the default
  std::int32_t keep_alive = 0;
  std::string identity = "signed";
  std::string webrtc = "forward";
  // Requesters that sent an offer, by their address as the forwarded request carried it.
  std::map<std::string, WebRtcSides> offers;
  // By session key.
  std::map<std::string, WebRtcSides> webrtc_sessions;
  std::map<std::string, Host> hosts;
  // By the requester's address as the forwarded request carried it.
  std::map<std::string, Pending> punches;
  std::map<std::string, Pending> relays;

  const std::string& mode(const std::string& id) const {
    auto it = modes.find(id);
    return it != modes.end() ? it->second : modes.at("");
  }
};

Broker& broker() {
  static Broker state;
  return state;
}

std::string endpoint_key(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}
std::string endpoint_key(const base::proto::Bytes& socket_addr) {
  return endpoint_key(
      unmangle_socket_addr(std::span<const std::uint8_t>(socket_addr.data(), socket_addr.size())));
}

base::proto::Bytes bytes_of(const std::vector<std::uint8_t>& v) {
  return base::proto::Bytes(std::span<const std::uint8_t>(v));
}

std::string relay_address(RendezvousConnection& c) { return c.ctx->shared()["relay-address"]; }

// The host's identity as this server vouches for it, by the --identity variant.
base::proto::Bytes signed_identity(RendezvousConnection& c, const std::string& id) {
  const Broker& b = broker();
  auto host = b.hosts.find(id);
  if (b.identity == "none" || host == b.hosts.end() || host->second.pk.empty()) return {};
  IdentityRecord record;
  record.id = b.identity == "other-id" ? id + "-other" : id;
  record.pk = host->second.pk;
  std::vector<std::uint8_t> secret = c.ctx->keys().secret_key;
  if (b.identity == "wrong-key") {
    std::vector<std::uint8_t> other_public(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(other_public.data(), secret.data());
  }
  if (b.identity == "unsigned") {
    sodium_memzero(secret.data(), secret.size());
    return bytes_of(encode_identity_record(record));
  }
  auto signed_bytes = sign_combined(encode_identity_record(record), secret);
  sodium_memzero(secret.data(), secret.size());
  return bytes_of(signed_bytes);
}

// The host's link, or why there is none.
std::shared_ptr<RendezvousConnection> host_link(const std::string& id, const char*& failure) {
  auto& hosts = broker().hosts;
  auto it = hosts.find(id);
  if (it == hosts.end()) {
    failure = "ID_NOT_EXIST";
    return nullptr;
  }
  auto link = it->second.link.lock();
  if (!link) failure = "OFFLINE";
  return link;
}

// The refusals a RegisterPk may get by mode, with their event names.
const std::map<std::string, std::pair<Result, std::string>>& refusal_modes() {
  static const std::map<std::string, std::pair<Result, std::string>> modes = {
      {"not-deployed", {Result::NOT_DEPLOYED, "NOT_DEPLOYED"}},
      {"uuid-mismatch", {Result::UUID_MISMATCH, "UUID_MISMATCH"}},
      {"id-exists", {Result::ID_EXISTS, "ID_EXISTS"}},
      {"too-frequent", {Result::TOO_FREQUENT, "TOO_FREQUENT"}},
      {"invalid-id-format", {Result::INVALID_ID_FORMAT, "INVALID_ID_FORMAT"}},
      {"not-support", {Result::NOT_SUPPORT, "NOT_SUPPORT"}},
      {"server-error", {Result::SERVER_ERROR, "SERVER_ERROR"}},
      {"unknown", {static_cast<Result>(1), "1"}},
  };
  return modes;
}

const std::set<std::string>& known_register_modes() {
  static const std::set<std::string> modes = [] {
    std::set<std::string> all = {"ok", "silent", "other-message"};
    for (const auto& [mode, refusal] : refusal_modes()) all.insert(mode);
    return all;
  }();
  return modes;
}

class BrokerOptions final : public Service {
 public:
  std::string_view name() const override { return "broker"; }
  base::Result<void> start(ServerContext& ctx) override {
    Broker& b = broker();
    b.modes = {{"", "ok"}};
    const std::string rules = ctx.options().get("register", "ok");
    std::size_t from = 0;
    while (from <= rules.size()) {
      auto comma = rules.find(',', from);
      std::string rule = rules.substr(from, comma == std::string::npos ? comma : comma - from);
      from = comma == std::string::npos ? rules.size() + 1 : comma + 1;
      auto colon = rule.rfind(':');
      std::string id = colon == std::string::npos ? "" : rule.substr(0, colon);
      std::string mode = colon == std::string::npos ? rule : rule.substr(colon + 1);
      if (!known_register_modes().contains(mode)) {
        return base::make_error(
            "--register wants [ID:]ok|not-deployed|uuid-mismatch|silent|id-exists|too-frequent|"
            "invalid-id-format|not-support|server-error|unknown|other-message, not \"" +
            rule + "\"");
      }
      b.modes[id] = mode;
    }
    auto keep_alive = ctx.options().get_int("keep-alive", 0, -1, 86400);
    if (!keep_alive) return std::unexpected(keep_alive.error());
    b.keep_alive = static_cast<std::int32_t>(*keep_alive);
    auto identity = ctx.options().get_choice(
        "identity", {"signed", "wrong-key", "other-id", "none", "unsigned"});
    if (!identity) return std::unexpected(identity.error());
    b.identity = *identity;
    auto webrtc =
        ctx.options().get_choice("webrtc", {"forward", "withhold", "flip-fingerprint", "mitm"});
    if (!webrtc) return std::unexpected(webrtc.error());
    b.webrtc = *webrtc;
    if (b.webrtc == "mitm") install_mitm_setup(ctx.options().get("ice-servers"));
    return {};
  }
};

TEST_RENDEZVOUS_SERVICE("broker", 6, [] { return std::make_unique<BrokerOptions>(); });

asio::awaitable<void> on_register_peer(RendezvousConnection& c, const vqz::RendezvousMessage& msg) {
  const auto& request = msg.register_peer();
  const std::string id = request.id.empty() ? "-" : request.id;
  Broker& b = broker();
  if (request.id.empty() || b.mode(request.id) == "silent") {
    c.ctx->event("register-peer " + id + (request.id.empty() ? " ignored" : " silent"));
    co_return;
  }
  Host& host = b.hosts[request.id];
  host.link = c.self;
  vqz::RendezvousMessage reply;
  reply.mut_register_peer_response().request_pk = host.pk.empty();
  c.ctx->event("register-peer " + id + " request_pk=" + (host.pk.empty() ? "1" : "0"));
  (void)co_await c.send(reply);
}

TEST_RENDEZVOUS_HANDLER(vqz::RendezvousMessage::UnionCase::kRegisterPeer, on_register_peer);

asio::awaitable<void> on_register_pk(RendezvousConnection& c, const vqz::RendezvousMessage& msg) {
  const auto& request = msg.register_pk();
  Broker& b = broker();
  const std::string id = request.id.empty() ? "-" : request.id;
  const std::string& mode = b.mode(request.id);
  const std::string uuid(reinterpret_cast<const char*>(request.uuid.data()), request.uuid.size());
  const std::string details =
      " pk=" + std::to_string(request.pk.size()) + " uuid=" + (uuid.empty() ? "-" : uuid);
  if (mode == "silent") {
    c.ctx->event("register-pk " + id + " silent" + details);
    co_return;
  }
  vqz::RendezvousMessage reply;
  if (mode == "other-message") {
    reply.mut_register_peer_response().request_pk = true;
    c.ctx->event("register-pk " + id + " other-message" + details);
    (void)co_await c.send(reply);
    co_return;
  }
  auto& response = reply.mut_register_pk_response();
  std::string result = "OK";
  // An ID change carries the old ID and no key: the host keeps the key it registered.
  const bool id_change = request.pk.empty() && !request.old_id.empty() && !request.id.empty();
  if (auto refusal = refusal_modes().find(mode); refusal != refusal_modes().end()) {
    response.result = refusal->second.first;
    result = refusal->second.second;
  } else if (id_change) {
    auto old = b.hosts.find(request.old_id);
    Host host = old != b.hosts.end() ? std::move(old->second) : Host{};
    if (old != b.hosts.end()) b.hosts.erase(old);
    host.uuid = uuid;
    b.hosts[request.id] = std::move(host);
    response.result = Result::OK;
    result = "OK old_id=" + request.old_id;
  } else if (request.id.empty() || request.pk.size() != crypto_sign_PUBLICKEYBYTES) {
    // A key that cannot verify anything is not kept.
    response.result = Result::SERVER_ERROR;
    result = "SERVER_ERROR";
  } else {
    if (!request.old_id.empty() && request.old_id != request.id) b.hosts.erase(request.old_id);
    Host& host = b.hosts[request.id];
    host.pk.assign(request.pk.data(), request.pk.data() + request.pk.size());
    host.uuid = uuid;
    host.link = c.self;
    response.result = Result::OK;
    response.keep_alive = b.keep_alive;
  }
  c.ctx->event("register-pk " + id + " result=" + result + details);
  (void)co_await c.send(reply);
}

TEST_RENDEZVOUS_HANDLER(vqz::RendezvousMessage::UnionCase::kRegisterPk, on_register_pk);

asio::awaitable<void> on_punch_hole_request(RendezvousConnection& c,
                                            const vqz::RendezvousMessage& msg) {
  if (co_await scripted_punch_answer(c, msg)) co_return;
  const auto& request = msg.punch_hole_request();
  const char* failure = "";
  auto host = host_link(request.id, failure);
  vqz::RendezvousMessage forward;
  if (host) {
    auto& punch = forward.mut_punch_hole();
    punch.socket_addr = bytes_of(mangle_socket_addr(c.peer));
    punch.relay_server = relay_address(c);
    punch.nat_type = request.nat_type;
    punch.udp_port = request.udp_port;
    punch.force_relay = request.force_relay;
    punch.upnp_port = request.upnp_port;
    punch.socket_addr_v6 = request.socket_addr_v6;
    punch.webrtc_sdp_offer = request.webrtc_sdp_offer;
    if (broker().webrtc == "mitm" && !request.webrtc_sdp_offer.empty()) {
      // Named first: a temporary of a co_await expression does not outlive the suspension here.
      std::function<std::shared_ptr<RendezvousConnection>()> host_of_offer = [id = request.id] {
        const char* ignored = "";
        return host_link(id, ignored);
      };
      auto ours = co_await mitm_take_offer(endpoint_key(c.peer), c.self, std::move(host_of_offer),
                                           request.webrtc_sdp_offer);
      c.ctx->event(std::string("webrtc-offer ") +
                   (ours ? "mitm" : "unanswered " + ours.error().message()));
      punch.webrtc_sdp_offer = ours ? *ours : std::string();
    }
    broker().punches[endpoint_key(c.peer)] = Pending{c.self, request.id, ""};
    if (!request.webrtc_sdp_offer.empty()) {
      broker().offers[endpoint_key(c.peer)] = WebRtcSides{c.self, request.id};
    }
    if (!co_await host->send(forward)) {
      broker().punches.erase(endpoint_key(c.peer));
      failure = "OFFLINE";
      host = nullptr;
    }
  }
  c.ctx->event("punch-request " + (request.id.empty() ? std::string("-") : request.id) + " " +
               (host ? "forwarded" : failure));
  if (host) co_return;
  vqz::RendezvousMessage reply;
  reply.mut_punch_hole_response().failure = std::string_view(failure) == "OFFLINE"
                                                ? vqz::PunchHoleResponse_Failure::OFFLINE
                                                : vqz::PunchHoleResponse_Failure::ID_NOT_EXIST;
  (void)co_await c.send(reply);
}

TEST_RENDEZVOUS_HANDLER(vqz::RendezvousMessage::UnionCase::kPunchHoleRequest,
                        on_punch_hole_request);

// The endpoint string with the first hex digit of its "a=fingerprint:" value changed.
std::optional<std::string> flip_fingerprint_digit(const std::string& endpoint) {
  namespace wr = vqz_common::webrtc;
  auto json = wr::parse_webrtc_endpoint(endpoint);
  auto all = wr::endpoint_allows_all_candidates(endpoint);
  if (!json || !all) return std::nullopt;
  auto description = wr::parse_session_description(*json);
  if (!description) return std::nullopt;
  auto at = description->sdp.find("a=fingerprint:");
  if (at == std::string::npos) return std::nullopt;
  at = description->sdp.find(' ', at);
  if (at == std::string::npos || at + 1 >= description->sdp.size()) return std::nullopt;
  char& digit = description->sdp[at + 1];
  digit = digit == '0' ? '1' : '0';
  auto rebuilt = wr::build_webrtc_endpoint(*description, !*all);
  if (!rebuilt) return std::nullopt;
  return std::move(*rebuilt);
}

asio::awaitable<void> on_punch_hole_sent(RendezvousConnection& c,
                                         const vqz::RendezvousMessage& msg) {
  const auto& sent = msg.punch_hole_sent();
  auto& punches = broker().punches;
  auto pending = punches.find(endpoint_key(sent.socket_addr));
  std::shared_ptr<RendezvousConnection> requester;
  std::string id = sent.id;
  if (pending != punches.end()) {
    requester = pending->second.requester.lock();
    if (id.empty()) id = pending->second.id;
    punches.erase(pending);
  }
  c.ctx->event("punch-sent " + (id.empty() ? std::string("-") : id) + " " +
               (requester ? "matched" : "unmatched"));
  if (!requester) co_return;
  vqz::RendezvousMessage reply;
  auto& response = reply.mut_punch_hole_response();
  // The host as this server sees it: the source of its answer.
  response.socket_addr = bytes_of(mangle_socket_addr(c.peer));
  response.pk = signed_identity(c, id);
  response.relay_server = sent.relay_server.empty() ? relay_address(c) : sent.relay_server;
  response.set_nat_type(sent.nat_type);
  response.upnp_port = sent.upnp_port;
  response.socket_addr_v6 = sent.socket_addr_v6;
  response.webrtc_sdp_answer = sent.webrtc_sdp_answer;
  if (broker().webrtc == "mitm" && !sent.webrtc_sdp_answer.empty()) {
    auto ours = co_await mitm_take_answer(endpoint_key(sent.socket_addr), sent.webrtc_sdp_answer);
    c.ctx->event(std::string("webrtc-answer ") +
                 (ours ? "mitm" : "unreadable " + ours.error().message()));
    response.webrtc_sdp_answer = ours ? *ours : std::string();
  }
  if (broker().webrtc == "flip-fingerprint" && !sent.webrtc_sdp_answer.empty()) {
    auto flipped = flip_fingerprint_digit(sent.webrtc_sdp_answer);
    c.ctx->event(std::string("webrtc-answer ") + (flipped ? "flipped" : "unreadable"));
    if (flipped) response.webrtc_sdp_answer = std::move(*flipped);
  }
  (void)co_await requester->send(reply);
}

TEST_RENDEZVOUS_HANDLER(vqz::RendezvousMessage::UnionCase::kPunchHoleSent, on_punch_hole_sent);

asio::awaitable<void> on_request_relay(RendezvousConnection& c, const vqz::RendezvousMessage& msg) {
  if (co_await scripted_relay_answer(c, msg)) co_return;
  const auto& request = msg.request_relay();
  const char* failure = "";
  auto host = host_link(request.id, failure);
  if (host) {
    vqz::RendezvousMessage forward;
    auto& relay = forward.mut_request_relay();
    relay = request;
    relay.socket_addr = bytes_of(mangle_socket_addr(c.peer));
    relay.relay_server = relay_address(c);
    broker().relays[endpoint_key(c.peer)] = Pending{c.self, request.id, request.uuid};
    if (!co_await host->send(forward)) {
      broker().relays.erase(endpoint_key(c.peer));
      failure = "OFFLINE";
      host = nullptr;
    }
  }
  c.ctx->event("relay-request " + (request.id.empty() ? std::string("-") : request.id) +
               " uuid=" + (request.uuid.empty() ? "-" : request.uuid) +
               " secure=" + (request.secure ? "1" : "0") + (host ? " forwarded" : " refused"));
  if (host) co_return;
  vqz::RendezvousMessage reply;
  auto& response = reply.mut_relay_response();
  response.uuid = request.uuid;
  response.refuse_reason =
      std::string_view(failure) == "OFFLINE" ? "Remote desktop is offline" : "ID does not exist";
  (void)co_await c.send(reply);
}

TEST_RENDEZVOUS_HANDLER(vqz::RendezvousMessage::UnionCase::kRequestRelay, on_request_relay);

asio::awaitable<void> on_relay_response(RendezvousConnection& c,
                                        const vqz::RendezvousMessage& msg) {
  const auto& answer = msg.relay_response();
  auto& relays = broker().relays;
  auto pending = relays.find(endpoint_key(answer.socket_addr));
  if (pending == relays.end() && !answer.uuid.empty()) {
    // A host that names the relay itself sends the token; match by it then.
    for (auto it = relays.begin(); it != relays.end(); ++it) {
      if (it->second.uuid == answer.uuid) pending = it;
    }
  }
  std::shared_ptr<RendezvousConnection> requester;
  Pending request;
  if (pending != relays.end()) {
    request = pending->second;
    requester = request.requester.lock();
    relays.erase(pending);
  }
  c.ctx->event("relay-response " + (request.id.empty() ? std::string("-") : request.id) +
               " uuid=" + (request.uuid.empty() ? "-" : request.uuid) +
               (requester ? " matched" : " unmatched"));
  if (!requester) co_return;
  vqz::RendezvousMessage reply;
  auto& response = reply.mut_relay_response();
  response = answer;
  response.socket_addr = bytes_of(mangle_socket_addr(c.peer));
  if (response.uuid.empty()) response.uuid = request.uuid;
  if (response.relay_server.empty()) response.relay_server = relay_address(c);
  // The requester learns the host's vouched identity instead of its ID.
  response.set_pk(signed_identity(c, request.id));
  (void)co_await requester->send(reply);
}

TEST_RENDEZVOUS_HANDLER(vqz::RendezvousMessage::UnionCase::kRelayResponse, on_relay_response);

}  // namespace

asio::awaitable<void> broker_forward_ice_candidate(RendezvousConnection& c,
                                                   const vqz::IceCandidate& ice) {
  Broker& b = broker();
  const std::string key = ice.session_key.empty() ? "-" : ice.session_key;
  if (b.webrtc == "withhold") {
    c.ctx->event("ice-forward " + key + " withheld");
    co_return;
  }
  if (b.webrtc == "mitm") {
    const bool taken = mitm_take_candidate(ice.session_key, ice.candidate);
    c.ctx->event("ice-forward " + key + (taken ? " to-mitm" : " unrouted"));
    co_return;
  }
  std::shared_ptr<RendezvousConnection> target;
  const char* way = "unrouted";
  auto offer =
      ice.socket_addr.empty() ? b.offers.end() : b.offers.find(endpoint_key(ice.socket_addr));
  auto known = b.webrtc_sessions.find(ice.session_key);
  const char* failure = "";
  if (offer != b.offers.end()) {
    // The host's candidate: it names the requester by the address its punch carried.
    b.webrtc_sessions[ice.session_key] = offer->second;
    target = offer->second.requester.lock();
    way = "to-requester";
  } else if (!ice.id.empty()) {
    b.webrtc_sessions[ice.session_key] = WebRtcSides{c.self, ice.id};
    target = host_link(ice.id, failure);
    way = "to-host";
  } else if (known != b.webrtc_sessions.end()) {
    auto requester = known->second.requester.lock();
    if (requester && requester.get() != &c) {
      target = requester;
      way = "to-requester";
    } else {
      target = host_link(known->second.host_id, failure);
      way = "to-host";
    }
  }
  if (!target) way = "unrouted";
  c.ctx->event("ice-forward " + key + " " + way);
  if (!target) co_return;
  vqz::RendezvousMessage forward;
  forward.mut_ice_candidate() = ice;
  (void)co_await target->send(forward);
}

}  // namespace test_rendezvous
