#include "libs/vqz_common/webrtc/gst/gst_webrtc_peer.h"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/doorbell.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/webrtc/gst/dtls_certificate.h"
#include "libs/vqz_common/webrtc/sdp.h"

namespace vqz_common::webrtc {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vqz_common::webrtc";
constexpr const char* kChannelLabel = "bootstrap";
// The pace of the ICE agent's connectivity checks (its timer Ta). libnice's default of 20 ms
// made a connect wait about 60 ms on three ticks even between peers on one machine (the first
// check, the check that nominates the pair, its answer); 5 ms is the least ICE allows.
constexpr guint kCheckPacingMs = 5;
// How long a close waits, for what is queued in the channel to go and then for the other side to
// close its end. Short: the close holds a thread of the WebRTC runtime, and the other side may be
// gone already.
constexpr auto kCloseWait = std::chrono::seconds(2);
// The longest a close waits while what is queued still moves, or while the association still
// sends: a slow link may need many seconds for the last megabytes, and every further step of them
// extends the wait by kCloseWait.
constexpr auto kCloseLongest = std::chrono::seconds(30);
// How long the pipeline outlives the channel's end, so that our side's answer to the other
// side's close (sent as the end is reported) leaves before the pipeline stops. Without it, of two
// peers that close at once one waited its whole close for an answer that was never sent.
constexpr auto kCloseLinger = std::chrono::milliseconds(500);

struct PromiseUnref {
  void operator()(GstPromise* promise) const { gst_promise_unref(promise); }
};
using PromiseRef = std::unique_ptr<GstPromise, PromiseUnref>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectRef = std::unique_ptr<T, ObjectUnref>;

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* description) const {
    gst_webrtc_session_description_free(description);
  }
};
using DescriptionRef = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

// Emits a signal that answers through a promise and resumes the caller on its own executor
// once the promise is answered or interrupted (the pipeline stopping interrupts it).
template <class Emit>
asio::awaitable<PromiseRef> await_promise(Emit emit) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(PromiseRef)>(
      [emit = std::move(emit)](auto handler) mutable {
        using Handler = decltype(handler);
        auto* held = new Handler(std::move(handler));
        GstPromise* promise = gst_promise_new_with_change_func(
            [](GstPromise* answered, gpointer data) {
              std::unique_ptr<Handler> resume(static_cast<Handler*>(data));
              auto executor = asio::get_associated_executor(*resume);
              asio::post(executor,
                         asio::append(std::move(*resume), PromiseRef(gst_promise_ref(answered))));
            },
            held, nullptr);
        emit(promise);
        gst_promise_unref(promise);
      },
      asio::use_awaitable);
}

// The error a promise answered with, if any.
std::optional<std::string> promise_error(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    return "the WebRTC stack gave no answer";
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string sdp_text(const GstSDPMessage* sdp) {
  gchar* text = gst_sdp_message_as_text(sdp);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The hash name and value of the description's fingerprint, read by the transport's one SDP
// reader (sdp_fingerprint): what names the session is what the certificate is held against.
struct SdpFingerprint {
  std::string hash_name;
  std::string value;
};

std::optional<SdpFingerprint> read_sdp_fingerprint(std::string_view sdp) {
  auto attribute = sdp_fingerprint(sdp);
  if (!attribute) return std::nullopt;
  std::string_view text = *attribute;
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::string_view value = text.substr(space + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return SdpFingerprint{std::string(text.substr(0, space)), std::string(value)};
}

// Every "a=fingerprint:" line replaced by `fingerprint` under "sha-256"; lines end in CRLF.
std::string rewrite_sdp_fingerprint(std::string_view sdp, std::string_view fingerprint) {
  std::string out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::string_view line = next_sdp_line(sdp, at);
    if (line.starts_with("a=fingerprint:")) {
      out += "a=fingerprint:sha-256 ";
      out += fingerprint;
    } else {
      out += line;
    }
    out += "\r\n";
  }
  return out;
}

// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...".
// Returns the address, or an error naming what is wrong.
base::Result<std::string> check_candidate_attribute(std::string_view attribute) {
  auto bad = [&](std::string_view why) {
    return base::make_error("invalid ICE candidate attribute (" + std::string(why) + ")",
                            base::ErrorKind::kInvalidData);
  };
  if (attribute.starts_with("a=")) attribute.remove_prefix(2);
  if (!attribute.starts_with("candidate:")) return bad("no candidate: prefix");
  attribute.remove_prefix(std::strlen("candidate:"));
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < attribute.size()) {
    std::size_t end = attribute.find(' ', at);
    if (end == std::string_view::npos) end = attribute.size();
    if (end > at) words.push_back(attribute.substr(at, end - at));
    at = end + 1;
  }
  if (words.size() < 8) return bad("too few fields");
  auto number = [](std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value <= max;
  };
  if (!number(words[1], 256) || words[1] == "0") return bad("component");
  std::string transport(words[2]);
  for (auto& c : transport) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (transport != "udp" && transport != "tcp") return bad("transport");
  if (!number(words[3], 0xffffffffULL)) return bad("priority");
  if (!number(words[5], 65535)) return bad("port");
  if (words[6] != "typ") return bad("typ");
  if (words[7] != "host" && words[7] != "srflx" && words[7] != "prflx" && words[7] != "relay") {
    return bad("candidate type");
  }
  return std::string(words[4]);
}

bool ends_with_local(std::string_view address) {
  constexpr std::string_view kLocal = ".local";
  if (address.size() < kLocal.size()) return false;
  auto tail = address.substr(address.size() - kLocal.size());
  return std::ranges::equal(tail, kLocal, [](unsigned char a, unsigned char b) {
    return std::tolower(a) == std::tolower(b);
  });
}

// RFC 3986 unreserved characters stay, the rest is percent-encoded.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// "turn:host:port?transport=udp" with its credentials as webrtcbin wants it:
// "turn://user:pass@host:port?transport=udp".
std::optional<std::string> turn_uri(const TurnServer& server) {
  std::string_view url = server.url;
  std::string scheme;
  if (url.starts_with("turns:")) {
    scheme = "turns";
  } else if (url.starts_with("turn:")) {
    scheme = "turn";
  } else {
    return std::nullopt;
  }
  url.remove_prefix(scheme.size() + 1);
  while (url.starts_with("/")) url.remove_prefix(1);
  if (url.empty()) return std::nullopt;
  return scheme + "://" + percent_encode(server.username) + ":" +
         percent_encode(server.credential) + "@" + std::string(url);
}

std::optional<std::string> stun_uri(std::string_view url) {
  if (!url.starts_with("stun:")) return std::nullopt;
  url.remove_prefix(5);
  while (url.starts_with("/")) url.remove_prefix(1);
  if (url.empty()) return std::nullopt;
  return "stun://" + std::string(url);
}

bool is_ipv6_link_local(const in6_addr& address) {
  return address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
}

// The machine's addresses for host candidates: every interface that is up, except loopback
// (which peers ignore) and IPv6 link-local addresses.
void add_local_addresses(NiceAgent* agent) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
        (entry->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (family == AF_INET6 &&
        is_ipv6_link_local(reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr)) {
      continue;
    }
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_sockaddr(&address, entry->ifa_addr);
    nice_agent_add_local_address(agent, &address);
  }
  freeifaddrs(list);
}

std::optional<PeerConnectionState> state_of(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::kClosed;
  }
  return std::nullopt;
}

bool gst_ready() {
  static const bool ready = [] {
    GError* error = nullptr;
    bool ok = gst_init_check(nullptr, nullptr, &error);
    if (error != nullptr) {
      LOG_WARN(kTarget, "GStreamer failed to start: {}", error->message);
      g_error_free(error);
    }
    return ok;
  }();
  return ready;
}

std::string enum_nick(GObject* object, const char* property) {
  GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
  if (param == nullptr || !G_IS_PARAM_SPEC_ENUM(param)) return {};
  int value = 0;
  g_object_get(object, property, &value, nullptr);
  GEnumValue* named = g_enum_get_value(G_PARAM_SPEC_ENUM(param)->enum_class, value);
  return named != nullptr ? named->value_nick : "";
}

using ByteCount = std::atomic<std::uint64_t>;

// The bytes that entered one input pad of the SCTP encoder ("sink_<stream id>").
struct SctpInput {
  std::string pad;
  std::shared_ptr<ByteCount> entered = std::make_shared<ByteCount>(0);
};

class GstWebRtcPeer final : public WebRtcPeer, public std::enable_shared_from_this<GstWebRtcPeer> {
 public:
  GstWebRtcPeer(WebRtcPeerConfig config, std::shared_ptr<WebRtcPeerObserver> observer,
                asio::any_io_executor executor, DtlsCertificate certificate)
      : config_(std::move(config)),
        observer_(std::move(observer)),
        executor_(std::move(executor)),
        certificate_(std::move(certificate)),
        gate_bell_(std::make_shared<runtime::Doorbell>(executor_)),
        send_bell_(std::make_shared<runtime::Doorbell>(executor_)) {
    auto channel = runtime::make_unbounded_channel<std::vector<std::uint8_t>>(executor_);
    messages_in_ = std::move(channel.sender);
    messages_out_ = std::move(channel.receiver);
  }

  // The handlers go first: the change to NULL fires them (channel closed, connection closed,
  // DTLS state) on this and the streaming threads, and they must not reach an object that is
  // being destroyed. The change itself then joins the streaming threads, so a handler that
  // was already running there has ended before the members go.
  ~GstWebRtcPeer() override {
    std::vector<std::pair<GObject*, gulong>> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers.swap(handlers_);
    }
    for (auto& [object, handler] : handlers) g_signal_handler_disconnect(object, handler);
    stop_pipeline();
    std::lock_guard lock(mutex_);
    // One a handler already under way connected meanwhile (a refused channel's).
    for (auto& [object, handler] : handlers_) g_signal_handler_disconnect(object, handler);
    for (GObject* element : dtls_decoders_) g_object_unref(element);
    if (channel_ != nullptr) g_object_unref(channel_);
    if (sctp_encoder_ != nullptr) gst_object_unref(sctp_encoder_);
    for (GstWebRTCDataChannel* refused : refused_) g_object_unref(refused);
    if (pipeline_ != nullptr) gst_object_unref(pipeline_);
  }

  base::Result<void> start() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline_ == nullptr || webrtc_ == nullptr) {
      if (webrtc_ != nullptr) gst_object_unref(webrtc_);
      webrtc_ = nullptr;
      return base::make_error("webrtcbin is not available");
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    // Nobody runs a main loop for this pipeline: its messages are dropped as they are posted.
    // A handler that drops a message owns it; each holds its source element, so one kept would
    // keep the whole pipeline.
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer) {
          if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            LOG_DEBUG(kTarget, "webrtcbin error: {}", error != nullptr ? error->message : "");
            if (error != nullptr) g_error_free(error);
          }
          gst_message_unref(message);
          return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);

    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (config_.relay_only) {
      g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    }
    if (auto result = configure_ice(); !result) return result;

    connect(pipeline_, "deep-element-added",
            G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer self) {
              static_cast<GstWebRtcPeer*>(self)->on_element_added(element);
            }));
    connect(webrtc_, "on-ice-candidate",
            G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer self) {
              if (candidate == nullptr || *candidate == '\0') return;
              static_cast<GstWebRtcPeer*>(self)->observer_->on_local_candidate(
                  IceCandidate{candidate, mline});
            }));
    connect(webrtc_, "notify::ice-gathering-state",
            G_CALLBACK(+[](GstElement* element, GParamSpec*, gpointer self) {
              GstWebRTCICEGatheringState state;
              g_object_get(element, "ice-gathering-state", &state, nullptr);
              auto* peer = static_cast<GstWebRtcPeer*>(self);
              if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE &&
                  !peer->gathering_done_.exchange(true)) {
                peer->observer_->on_gathering_complete();
              }
            }));
    connect(webrtc_, "notify::connection-state",
            G_CALLBACK(+[](GstElement* element, GParamSpec*, gpointer self) {
              GstWebRTCPeerConnectionState state;
              g_object_get(element, "connection-state", &state, nullptr);
              auto* peer = static_cast<GstWebRtcPeer*>(self);
              // Once closed by us, the stack's late reports add nothing.
              if (peer->closed_.load()) return;
              auto ours = state_of(state);
              if (!ours) return;
              peer->observer_->on_state(*ours);
              if (*ours == PeerConnectionState::kFailed || *ours == PeerConnectionState::kClosed) {
                peer->end_channel();
              }
            }));
    // The offering side adopts no channel, yet a channel its peer opens is refused there too:
    // left alone it would stay open, and a peer could open thousands of them.
    connect(webrtc_, "on-data-channel",
            G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer self) {
              static_cast<GstWebRtcPeer*>(self)->on_incoming_channel(channel);
            }));

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return base::make_error("webrtcbin failed to start");
    }
    if (config_.offerer) {
      GstWebRTCDataChannel* channel = nullptr;
      g_signal_emit_by_name(webrtc_, "create-data-channel", kChannelLabel, nullptr, &channel);
      if (channel == nullptr) return base::make_error("failed to create the data channel");
      adopt_channel(channel);
    }
    return {};
  }

  asio::awaitable<base::Result<std::string>> create_offer() override {
    auto promise = co_await await_promise(
        [this](GstPromise* p) { g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p); });
    if (auto error = promise_error(promise.get())) co_return base::make_error(*error);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise.get()), "offer",
                      GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (offer == nullptr) co_return base::make_error("the WebRTC stack made no offer");
    co_return co_await set_local(DescriptionRef(offer));
  }

  asio::awaitable<base::Result<std::string>> create_answer(std::string offer_sdp) override {
    if (auto remote = co_await set_remote(std::move(offer_sdp), GST_WEBRTC_SDP_TYPE_OFFER);
        !remote) {
      co_return std::unexpected(remote.error());
    }
    auto promise = co_await await_promise(
        [this](GstPromise* p) { g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p); });
    if (auto error = promise_error(promise.get())) co_return base::make_error(*error);
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise.get()), "answer",
                      GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (answer == nullptr) co_return base::make_error("the WebRTC stack made no answer");
    co_return co_await set_local(DescriptionRef(answer));
  }

  asio::awaitable<base::Result<void>> set_remote_answer(std::string answer_sdp) override {
    co_return co_await set_remote(std::move(answer_sdp), GST_WEBRTC_SDP_TYPE_ANSWER);
  }

  std::string local_description() const override {
    std::lock_guard lock(mutex_);
    return local_sdp_;
  }

  std::string remote_description() const override {
    std::lock_guard lock(mutex_);
    return remote_sdp_;
  }

  base::Result<void> add_remote_candidate(const IceCandidate& candidate) override {
    {
      std::lock_guard lock(mutex_);
      if (remote_fingerprint_.value.empty()) {
        return base::make_error("remote description not set");
      }
    }
    // An empty candidate is the peer's end of candidates: webrtcbin takes it as such.
    if (candidate.candidate.empty()) {
      g_signal_emit_by_name(webrtc_, "add-ice-candidate", candidate.mline_index, "");
      return {};
    }
    auto address = check_candidate_attribute(candidate.candidate);
    if (!address) return std::unexpected(address.error());
    if (ends_with_local(*address)) {
      LOG_DEBUG(kTarget, "dropped a remote multicast-DNS candidate");
      return {};
    }
    std::string text = candidate.candidate;
    if (text.starts_with("a=")) text.erase(0, 2);
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", candidate.mline_index, text.c_str());
    return {};
  }

  asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive() override {
    for (;;) {
      auto check = check_.load();
      if (check == CertificateCheck::kMatched) {
        auto message = co_await messages_out_.receive();
        if (message) queued_bytes_.fetch_sub(message->size());
        co_return message;
      }
      if (check == CertificateCheck::kMismatched || closed_.load()) co_return std::nullopt;
      co_await gate_bell_->wait();
    }
  }

  asio::awaitable<base::Result<void>> send(std::span<const std::uint8_t> message) override {
    // webrtcbin hands an empty message to SCTP as a chunk of no bytes, which SCTP refuses, and
    // the refusal ends the channel: it is refused here and the channel lives on.
    if (message.empty()) {
      co_return base::make_error("empty WebRTC data-channel messages are not sent",
                                 base::ErrorKind::kInvalidData);
    }
    for (;;) {
      if (closed_.load() || channel_closed_.load()) {
        co_return base::make_error("WebRTC data channel closed", base::ErrorKind::kIo);
      }
      if (!open_reported_.load()) {
        co_return base::make_error("WebRTC data channel not open", base::ErrorKind::kIo);
      }
      if (buffered_amount() <= kSendBufferLimit) break;
      co_await send_bell_->wait();
    }
    GstWebRTCDataChannel* channel = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (channel_ != nullptr) channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel_));
    }
    if (channel == nullptr) co_return base::make_error("WebRTC data channel closed");
    GBytes* bytes = g_bytes_new(message.data(), message.size());
    GError* error = nullptr;
    bool sent = gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
    g_bytes_unref(bytes);
    g_object_unref(channel);
    if (!sent) {
      std::string text = error != nullptr ? error->message : "send failed";
      if (error != nullptr) g_error_free(error);
      co_return base::make_error("WebRTC data channel send failed: " + text, base::ErrorKind::kIo);
    }
    co_return base::Result<void>{};
  }

  std::uint64_t buffered_amount() const override {
    std::lock_guard lock(mutex_);
    if (channel_ == nullptr) return 0;
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }

  CertificateCheck certificate_check() const override { return check_.load(); }

  std::optional<bool> selected_pair_is_relay() const override {
    if (agent_ == nullptr) return std::nullopt;
    // webrtcbin keeps its stream ids to itself: with one bundled transport the agent holds a
    // handful of streams at most.
    for (guint stream = 1; stream <= 8; ++stream) {
      NiceCandidate* local = nullptr;
      NiceCandidate* remote = nullptr;
      if (nice_agent_get_selected_pair(agent_.get(), stream, 1, &local, &remote) &&
          local != nullptr && remote != nullptr) {
        return local->type == NICE_CANDIDATE_TYPE_RELAYED ||
               remote->type == NICE_CANDIDATE_TYPE_RELAYED;
      }
    }
    return std::nullopt;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    close_channel();
    stop_pipeline();
    end_channel();
    observer_->on_state(PeerConnectionState::kClosed);
  }

 private:
  void connect(gpointer object, const char* signal, GCallback callback) {
    gulong handler = g_signal_connect(object, signal, callback, this);
    std::lock_guard lock(mutex_);
    handlers_.emplace_back(G_OBJECT(object), handler);
  }

  base::Result<void> configure_ice() {
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return base::make_error("webrtcbin has no ICE agent");
    ObjectRef<GObject> ice_ref(ice);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") == nullptr) {
      return base::make_error("the ICE agent is not libnice's");
    }
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent == nullptr) return base::make_error("the ICE agent is not libnice's");
    agent_.reset(agent);
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_set(agent, "stun-pacing-timer", kCheckPacingMs, nullptr);
    if (config_.max_binding_requests > 0) {
      g_object_set(agent, "stun-max-retransmissions", config_.max_binding_requests, nullptr);
    }
    add_local_addresses(agent);
    connect(agent, "new-selected-pair",
            G_CALLBACK(+[](NiceAgent*, guint, guint, gchar*, gchar*, gpointer self) {
              static_cast<GstWebRtcPeer*>(self)->report_step(TransportStep::kIceConnected);
            }));

    if (!config_.stun_urls.empty()) {
      // libnice takes one STUN server.
      if (auto uri = stun_uri(config_.stun_urls.front())) {
        g_object_set(webrtc_, "stun-server", uri->c_str(), nullptr);
      } else {
        LOG_DEBUG(kTarget, "ignored a STUN URL webrtcbin cannot take");
      }
    }
    for (const auto& server : config_.turn_servers) {
      auto uri = turn_uri(server);
      gboolean added = FALSE;
      if (uri) g_signal_emit_by_name(webrtc_, "add-turn-server", uri->c_str(), &added);
      // The URI carries the credentials: it is not logged.
      if (!added) LOG_DEBUG(kTarget, "ignored a TURN server webrtcbin does not take");
    }
    return {};
  }

  // The DTLS decoders appear inside webrtcbin as its transports are made; each gets this
  // connection's certificate before it starts, and is watched for the handshake's end.
  // The SCTP encoder tells when its association is up.
  void on_element_added(GstElement* element) {
    if (GST_IS_BIN(element) && !is_made_by(element, "dtlssrtpdec")) {
      GstIterator* children = gst_bin_iterate_recurse(GST_BIN(element));
      GValue item = G_VALUE_INIT;
      while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
        hook_element(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
      }
      g_value_unset(&item);
      gst_iterator_free(children);
      return;
    }
    hook_element(element);
  }

  void hook_element(GstElement* element) {
    if (is_made_by(element, "dtlssrtpdec")) {
      hook_dtls_decoder(element);
    } else if (is_made_by(element, "sctpenc")) {
      hook_sctp_encoder(element);
    }
  }

  static bool is_made_by(GstElement* element, const char* factory_name) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory != nullptr &&
           std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factory_name) == 0;
  }

  void hook_sctp_encoder(GstElement* element) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& [object, handler] : handlers_) {
        if (object == G_OBJECT(element)) return;
      }
    }
    connect(element, "sctp-association-established",
            G_CALLBACK(+[](GstElement*, gboolean established, gpointer self) {
              if (established) {
                static_cast<GstWebRtcPeer*>(self)->report_step(TransportStep::kSctpConnected);
              }
            }));
    {
      std::lock_guard lock(mutex_);
      if (sctp_encoder_ != nullptr) return;
      sctp_encoder_ = GST_ELEMENT(gst_object_ref(element));
    }
    // What the association sends (data, its repeats, answers): while it moves, a close's answer
    // from the other side may still be on its way.
    if (GstPad* output = gst_element_get_static_pad(element, "src")) {
      count_bytes_through(output, sctp_output_);
      gst_object_unref(output);
    }
    // Each stream's input is counted as it enters the encoder: what the encoder reports sent
    // is measured against it when the channel closes.
    connect(element, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
              if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return;
              static_cast<GstWebRtcPeer*>(self)->count_sctp_input(pad);
            }));
  }

  void count_sctp_input(GstPad* pad) {
    auto input = std::make_shared<SctpInput>();
    gchar* name = gst_pad_get_name(pad);
    input->pad = name != nullptr ? name : "";
    g_free(name);
    {
      // A stream's pad made again (its stream reused) starts a new count.
      std::lock_guard lock(mutex_);
      std::erase_if(sctp_inputs_, [&](const auto& known) { return known->pad == input->pad; });
      sctp_inputs_.push_back(input);
    }
    count_bytes_through(pad, input->entered);
  }

  // Adds the size of every buffer that passes `pad` to `count`. The probe holds the count: the
  // pad may outlive this peer.
  static void count_bytes_through(GstPad* pad, std::shared_ptr<ByteCount> count) {
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          std::uint64_t size = 0;
          if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
            size = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
          } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
            size = gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
          }
          (*static_cast<std::shared_ptr<ByteCount>*>(data))->fetch_add(size);
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<ByteCount>(std::move(count)),
        [](gpointer data) { delete static_cast<std::shared_ptr<ByteCount>*>(data); });
  }

  // The bytes our channel's stream handed the SCTP encoder, and the bytes the association took
  // of them; nothing when the encoder or the stream is not known.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> sctp_progress(
      GstWebRTCDataChannel* channel) {
    gint id = -1;
    g_object_get(channel, "id", &id, nullptr);
    if (id < 0) return std::nullopt;
    const std::string pad = "sink_" + std::to_string(id);
    GstElement* encoder = nullptr;
    std::shared_ptr<SctpInput> input;
    {
      std::lock_guard lock(mutex_);
      if (sctp_encoder_ != nullptr) encoder = GST_ELEMENT(gst_object_ref(sctp_encoder_));
      for (const auto& known : sctp_inputs_) {
        if (known->pad == pad) input = known;
      }
    }
    if (encoder == nullptr) return std::nullopt;
    guint64 taken = 0;
    g_signal_emit_by_name(encoder, "bytes-sent", static_cast<guint>(id), &taken);
    gst_object_unref(encoder);
    if (input == nullptr) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(input->entered->load(), taken);
  }

  // Each step reaches the observer once, whichever transport or thread reports it.
  void report_step(TransportStep step) {
    const unsigned bit = 1u << static_cast<unsigned>(step);
    if ((steps_reported_.fetch_or(bit) & bit) == 0) observer_->on_transport_step(step);
  }

  void hook_dtls_decoder(GstElement* element) {
    {
      std::lock_guard lock(mutex_);
      for (GObject* known : dtls_decoders_) {
        if (known == G_OBJECT(element)) return;
      }
      dtls_decoders_.push_back(G_OBJECT(g_object_ref(element)));
    }
    g_object_set(element, "pem", certificate_.pem.c_str(), nullptr);
    connect(element, "notify::connection-state",
            G_CALLBACK(+[](GObject* decoder, GParamSpec*, gpointer self) {
              if (enum_nick(decoder, "connection-state") != "connected") return;
              auto* peer = static_cast<GstWebRtcPeer*>(self);
              peer->report_step(TransportStep::kDtlsConnected);
              asio::post(peer->executor_,
                         [weak = peer->weak_from_this(),
                          decoder = ObjectRef<GObject>(G_OBJECT(g_object_ref(decoder)))] {
                           if (auto alive = weak.lock())
                             alive->check_remote_certificate(decoder.get());
                         });
            }));
  }

  // Every DTLS decoder webrtcbin made carries our certificate: else the fingerprint we are
  // about to announce would not be the one the handshake shows.
  base::Result<void> check_hooks() {
    std::vector<GObject*> decoders;
    {
      std::lock_guard lock(mutex_);
      decoders = dtls_decoders_;
    }
    if (decoders.empty()) {
      return base::make_error("the DTLS certificate could not be installed");
    }
    for (GObject* decoder : decoders) {
      gchar* pem = nullptr;
      g_object_get(decoder, "pem", &pem, nullptr);
      auto der = certificate_der_from_pem(pem != nullptr ? pem : "");
      g_free(pem);
      if (!der || *der != certificate_.der) {
        return base::make_error("the DTLS certificate could not be installed");
      }
    }
    return {};
  }

  asio::awaitable<base::Result<std::string>> set_local(DescriptionRef description) {
    if (auto hooked = check_hooks(); !hooked) co_return std::unexpected(hooked.error());
    // webrtcbin announces the fingerprint of a certificate it shares across the process;
    // ours replaces it.
    std::string text =
        rewrite_sdp_fingerprint(sdp_text(description->sdp), certificate_.fingerprint);
    GstSDPMessage* rewritten = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &rewritten) != GST_SDP_OK) {
      co_return base::make_error("failed to rewrite the local description");
    }
    DescriptionRef local(gst_webrtc_session_description_new(description->type, rewritten));
    auto promise = co_await await_promise([this, &local](GstPromise* p) {
      g_signal_emit_by_name(webrtc_, "set-local-description", local.get(), p);
    });
    if (auto error = promise_error(promise.get())) co_return base::make_error(*error);
    std::lock_guard lock(mutex_);
    local_sdp_ = text;
    co_return text;
  }

  asio::awaitable<base::Result<void>> set_remote(std::string sdp, GstWebRTCSDPType type) {
    auto fingerprint = read_sdp_fingerprint(sdp);
    if (!fingerprint) co_return base::make_error("no DTLS fingerprint in the remote description");
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
      co_return base::make_error("the remote description does not parse");
    }
    DescriptionRef remote(gst_webrtc_session_description_new(type, message));
    {
      std::lock_guard lock(mutex_);
      pending_remote_fingerprint_ = *fingerprint;
    }
    auto promise = co_await await_promise([this, &remote](GstPromise* p) {
      g_signal_emit_by_name(webrtc_, "set-remote-description", remote.get(), p);
    });
    if (auto error = promise_error(promise.get())) co_return base::make_error(*error);
    std::lock_guard lock(mutex_);
    remote_fingerprint_ = std::move(pending_remote_fingerprint_);
    remote_sdp_ = std::move(sdp);
    co_return base::Result<void>{};
  }

  // Runs on the executor once a DTLS handshake finished: the certificate the peer showed must
  // be the one its description announced.
  void check_remote_certificate(GObject* decoder) {
    if (check_.load() != CertificateCheck::kPending || closed_.load()) return;
    SdpFingerprint expected;
    {
      std::lock_guard lock(mutex_);
      expected = remote_fingerprint_;
    }
    gchar* pem = nullptr;
    g_object_get(decoder, "peer-pem", &pem, nullptr);
    auto der = certificate_der_from_pem(pem != nullptr ? pem : "");
    g_free(pem);
    bool matched = false;
    if (der && !expected.value.empty()) {
      auto seen = certificate_fingerprint(*der, expected.hash_name);
      matched = seen && fingerprints_equal(*seen, expected.value);
    }
    if (!matched) {
      check_.store(CertificateCheck::kMismatched);
      LOG_WARN(kTarget, "WebRTC DTLS certificate does not match the remote description");
      gate_bell_->ring();
      observer_->on_state(PeerConnectionState::kFailed);
      close();
      return;
    }
    check_.store(CertificateCheck::kMatched);
    gate_bell_->ring();
    report_open_if_ready();
  }

  void adopt_channel(GstWebRTCDataChannel* channel) {
    {
      std::lock_guard lock(mutex_);
      channel_ = channel;
    }
    g_object_set(channel, "buffered-amount-low-threshold", kSendBufferLimit, nullptr);
    connect(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
              auto* peer = static_cast<GstWebRtcPeer*>(self);
              peer->channel_open_.store(true);
              // The check may finish on another thread at the same moment: either side
              // reports, once.
              peer->report_open_if_ready();
            }));
    connect(channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
              static_cast<GstWebRtcPeer*>(self)->end_channel();
            }));
    connect(channel, "on-error",
            G_CALLBACK(+[](GstWebRTCDataChannel*, GError* error, gpointer self) {
              LOG_DEBUG(kTarget, "WebRTC data channel error: {}",
                        error != nullptr ? error->message : "");
              static_cast<GstWebRtcPeer*>(self)->end_channel();
            }));
    connect(channel, "on-message-data",
            G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* data, gpointer self) {
              gsize size = 0;
              const auto* bytes =
                  data != nullptr ? static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size))
                                  : nullptr;
              static_cast<GstWebRtcPeer*>(self)->queue_message(bytes, size);
            }));
    connect(channel, "on-message-string",
            G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer self) {
              const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
              static_cast<GstWebRtcPeer*>(self)->queue_message(
                  bytes, text != nullptr ? std::strlen(text) : 0);
            }));
    connect(channel, "on-buffered-amount-low",
            G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
              static_cast<GstWebRtcPeer*>(self)->send_bell_->ring();
            }));
    GstWebRTCDataChannelState state;
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      channel_open_.store(true);
      report_open_if_ready();
    }
  }

  void on_incoming_channel(GstWebRTCDataChannel* channel) {
    IncomingChannel offered;
    gchar* label = nullptr;
    gboolean ordered = TRUE;
    gint max_retransmits = -1;
    gint max_lifetime = -1;
    g_object_get(channel, "label", &label, "ordered", &ordered, "max-retransmits", &max_retransmits,
                 "max-packet-lifetime", &max_lifetime, nullptr);
    offered.label = label != nullptr ? label : "";
    g_free(label);
    offered.ordered = ordered;
    offered.max_retransmits = max_retransmits;
    offered.max_packet_lifetime = max_lifetime;
    bool accept = observer_->on_incoming_channel(offered);
    {
      std::lock_guard lock(mutex_);
      if (channel_ != nullptr) accept = false;
    }
    if (accept) {
      adopt_channel(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      refused_.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
    }
    auto close_refused = [](GstWebRTCDataChannel* refused, gpointer self) {
      auto* peer = static_cast<GstWebRtcPeer*>(self);
      asio::post(peer->executor_, [refused = ObjectRef<GstWebRTCDataChannel>(
                                       GST_WEBRTC_DATA_CHANNEL(g_object_ref(refused)))] {
        gst_webrtc_data_channel_close(refused.get());
      });
    };
    connect(channel, "on-open", G_CALLBACK(+close_refused));
    GstWebRTCDataChannelState state;
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) close_refused(channel, this);
  }

  // The channel's own close tells the other side once what was sent before it has gone; a
  // pipeline that merely stops leaves it waiting for ICE to give up. Bounded: the other side may
  // be gone already.
  void close_channel() {
    GstWebRTCDataChannel* channel = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (channel_ != nullptr) channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel_));
    }
    if (channel == nullptr) return;
    const auto start = std::chrono::steady_clock::now();
    const auto latest = start + kCloseLongest;
    auto deadline = start + kCloseWait;
    GstWebRTCDataChannelState state;
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      // A channel closed while messages wait in it never sends the rest: they go first. The
      // channel's buffered amount falls as a message enters the SCTP encoder, which may then
      // wait for room in the association; closing then releases the encoder's input and cuts
      // that message, and the other side, holding part of it, never sees the close. So the
      // close also waits until the association took everything the encoder was given. Nothing
      // tells when, so it is looked at; the wait lasts while the association takes more.
      std::optional<std::uint64_t> last_taken;
      while (!channel_closed_.load()) {
        const auto now = std::chrono::steady_clock::now();
        const auto progress = sctp_progress(channel);
        const bool queued = buffered_amount() > 0;
        if (!queued && (!progress || progress->second >= progress->first)) break;
        if (progress && last_taken && progress->second != *last_taken)
          deadline = std::min(now + kCloseWait, latest);
        if (progress) last_taken = progress->second;
        if (now >= deadline) {
          LOG_WARN(kTarget,
                   "WebRTC data channel closed with data unsent: {} bytes queued, {} bytes not "
                   "taken by SCTP",
                   buffered_amount(),
                   progress && progress->first > progress->second
                       ? progress->first - progress->second
                       : 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      deadline = std::max(deadline, std::chrono::steady_clock::now() + kCloseWait);
      gst_webrtc_data_channel_close(channel);
    }
    std::unique_lock lock(mutex_);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN ||
        state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) {
      // The other side answers our close once all that came before it arrived: while the
      // association still sends, the wait goes on (bounded by kCloseLongest).
      std::uint64_t sent = sctp_output_->load();
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (channel_ended_.wait_until(lock,
                                      std::min(deadline, now + std::chrono::milliseconds(100)),
                                      [this] { return channel_closed_.load(); }))
          break;
        const auto later = std::chrono::steady_clock::now();
        if (const std::uint64_t out = sctp_output_->load(); out != sent) {
          sent = out;
          deadline = std::max(deadline, std::min(later + kCloseWait, latest));
        }
        if (later >= deadline) break;
      }
    }
    const bool ended = channel_closed_.load();
    const auto linger_until = channel_ended_at_ + kCloseLinger;
    lock.unlock();
    if (ended) std::this_thread::sleep_until(linger_until);
    g_object_unref(channel);
  }

  void report_open_if_ready() {
    if (!channel_open_.load() || check_.load() != CertificateCheck::kMatched) return;
    if (open_reported_.exchange(true)) return;
    observer_->on_channel_open();
  }

  void set_receive_limit(std::uint64_t bytes) override { receive_limit_.store(bytes); }

  // Called on the SCTP thread, which every association of the process shares: it must not wait
  // for the reader, so a reader that falls too far behind loses the channel instead.
  void queue_message(const std::uint8_t* bytes, std::size_t size) {
    if (receive_overflowed_.load()) return;
    if (queued_bytes_.load() + size > receive_limit_.load()) {
      if (!receive_overflowed_.exchange(true)) {
        LOG_ERROR(kTarget, "WebRTC receive queue over {} bytes unread; the data channel is ended",
                  receive_limit_.load());
        asio::post(executor_, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->end_channel();
        });
      }
      return;
    }
    queued_bytes_.fetch_add(size);
    std::lock_guard lock(mutex_);
    messages_in_.send(std::vector<std::uint8_t>(bytes, bytes + size));
  }

  // The channel's end for both directions: reads drain what came and then end, writes fail.
  void end_channel() {
    {
      std::lock_guard lock(mutex_);
      messages_in_.reset();
    }
    gate_bell_->ring();
    send_bell_->ring();
    bool ended_before = false;
    {
      std::lock_guard lock(mutex_);
      ended_before = channel_closed_.exchange(true);
      if (!ended_before) channel_ended_at_ = std::chrono::steady_clock::now();
      channel_ended_.notify_all();
    }
    if (ended_before) return;
    if (open_reported_.load()) observer_->on_channel_close();
  }

  void stop_pipeline() {
    std::lock_guard lock(stop_mutex_);
    if (pipeline_ != nullptr && !stopped_) {
      stopped_ = true;
      gst_element_set_state(pipeline_, GST_STATE_NULL);
    }
  }

  WebRtcPeerConfig config_;
  std::shared_ptr<WebRtcPeerObserver> observer_;
  asio::any_io_executor executor_;
  DtlsCertificate certificate_;
  GstElement* pipeline_ = nullptr;
  // Owned by the pipeline.
  GstElement* webrtc_ = nullptr;
  ObjectRef<NiceAgent> agent_;

  mutable std::mutex mutex_;
  std::condition_variable channel_ended_;
  std::chrono::steady_clock::time_point channel_ended_at_;
  std::vector<std::pair<GObject*, gulong>> handlers_;
  std::vector<GObject*> dtls_decoders_;
  GstWebRTCDataChannel* channel_ = nullptr;
  std::vector<GstWebRTCDataChannel*> refused_;
  GstElement* sctp_encoder_ = nullptr;
  std::vector<std::shared_ptr<SctpInput>> sctp_inputs_;
  std::shared_ptr<ByteCount> sctp_output_ = std::make_shared<ByteCount>(0);
  std::string local_sdp_;
  SdpFingerprint pending_remote_fingerprint_;
  SdpFingerprint remote_fingerprint_;
  std::string remote_sdp_;
  runtime::ChannelSender<std::vector<std::uint8_t>> messages_in_;

  std::mutex stop_mutex_;
  bool stopped_ = false;

  runtime::ChannelReceiver<std::vector<std::uint8_t>> messages_out_;
  std::shared_ptr<runtime::Doorbell> gate_bell_;
  std::shared_ptr<runtime::Doorbell> send_bell_;
  std::atomic<CertificateCheck> check_{CertificateCheck::kPending};
  std::atomic<bool> channel_open_{false};
  std::atomic<bool> open_reported_{false};
  std::atomic<bool> channel_closed_{false};
  std::atomic<bool> gathering_done_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> queued_bytes_{0};
  std::atomic<std::uint64_t> receive_limit_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<bool> receive_overflowed_{false};
  std::atomic<unsigned> steps_reported_{0};
};

}  // namespace

base::Result<std::shared_ptr<WebRtcPeer>> create_gst_webrtc_peer(
    const WebRtcPeerConfig& config, std::shared_ptr<WebRtcPeerObserver> observer,
    asio::any_io_executor executor) {
  if (!gst_ready()) return base::make_error("GStreamer is not available");
  auto certificate = generate_dtls_certificate();
  if (!certificate) return std::unexpected(certificate.error());
  auto peer = std::make_shared<GstWebRtcPeer>(config, std::move(observer), std::move(executor),
                                              std::move(*certificate));
  if (auto started = peer->start(); !started) {
    peer->close();
    return std::unexpected(started.error());
  }
  return std::shared_ptr<WebRtcPeer>(std::move(peer));
}

}  // namespace vqz_common::webrtc
