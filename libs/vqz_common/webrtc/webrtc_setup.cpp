#include "libs/vqz_common/webrtc/webrtc_setup.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/doorbell.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/ice_servers.h"
#include "libs/vqz_common/webrtc/sdp.h"
#include "libs/vqz_common/webrtc/webrtc_events.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"

namespace vqz_common::webrtc {

namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "vqz_common::webrtc";

std::atomic<bool> congestion_control_off{true};

std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}

WebRtcSetupEnvironment& installed_environment() {
  static WebRtcSetupEnvironment environment;
  return environment;
}

WebRtcPeerConfig peer_config(const std::vector<IceServerEntry>& servers, bool offerer,
                             bool relay_only, bool remote_given) {
  WebRtcPeerConfig config;
  config.offerer = offerer;
  config.relay_only = relay_only;
  // Checked on `remote_given` itself, not the role: "webrtc://" alone still answers slowly.
  config.max_binding_requests = remote_given ? kAnswerMaxBindingRequests : 0;
  for (const auto& entry : servers) {
    for (const auto& url : entry.urls) {
      if (url.starts_with("stun:") || url.starts_with("stuns:")) {
        config.stun_urls.push_back(url);
      } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
        config.turn_servers.push_back(TurnServer{url, entry.username, entry.credential});
      }
    }
  }
  return config;
}

// A usable entry under `key` is handed out again: a clone with one more pending result.
std::optional<WebRtcStream> reuse_entry(const std::string& key, bool relay_only, bool log_refusal) {
  auto& entries = WebRtcSessionRegistry::instance().entries();
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  if (!WebRtcSessionRegistry::usable(it->second, relay_only)) {
    if (log_refusal) {
      LOG_DEBUG(kTarget, "Ignoring cached webrtc peer (relay_only {}, wanted {})",
                it->second.relay_only, relay_only);
    }
    return std::nullopt;
  }
  it->second.guard->pending.fetch_add(1);
  return it->second;
}

}  // namespace

void set_webrtc_setup_environment(WebRtcSetupEnvironment environment) {
  std::lock_guard lock(environment_mutex());
  installed_environment() = std::move(environment);
}

bool sctp_congestion_control_off() { return congestion_control_off.load(); }

asio::awaitable<base::Result<HandoffHolder>> webrtc_stream_setup(WebRtcSetupEnvironment environment,
                                                                 std::string remote_endpoint,
                                                                 std::uint64_t timeout_ms,
                                                                 bool relay_only) {
  LOG_DEBUG(kTarget, "New webrtc stream (remote endpoint: {} bytes)", remote_endpoint.size());
  auto option = [&environment](std::string_view name) {
    return environment.get_option ? environment.get_option(name) : std::string();
  };

  std::string json;
  SessionDescription remote;
  std::string remote_fingerprint;
  if (!remote_endpoint.empty()) {
    auto decoded = parse_webrtc_endpoint(remote_endpoint);
    if (!decoded) co_return std::unexpected(decoded.error());
    json = std::move(*decoded);
  }
  const bool offerer = json.empty();
  if (!offerer) {
    auto parsed = parse_session_description(json);
    if (!parsed) co_return std::unexpected(parsed.error());
    remote = std::move(*parsed);
    auto fingerprint = sdp_fingerprint(remote.sdp);
    if (!fingerprint) co_return std::unexpected(fingerprint.error());
    remote_fingerprint = std::move(*fingerprint);

    auto& registry = WebRtcSessionRegistry::instance();
    auto lock = co_await registry.mutex().lock();
    if (auto cached = reuse_entry("answer:" + remote_fingerprint, relay_only, true)) {
      lock.unlock();
      LOG_DEBUG(kTarget, "Start webrtc with cached peer");
      co_return HandoffHolder(std::move(*cached));
    }
  }

  if (!environment.create_peer) co_return base::make_error(kNoPeerFactory);
  congestion_control_off.store(option("allow-webrtc-congestion-control") != "Y");
  const auto executor = co_await asio::this_coro::executor;
  auto gate = std::make_shared<ConnectionGate>();
  auto candidates = runtime::make_unbounded_channel<std::string>(executor);
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  auto events = std::make_shared<StreamEvents>(executor, gate, offerer, disconnected,
                                               std::move(candidates.sender));
  const auto config = peer_config(parse_ice_servers(option("ice-servers")), offerer, relay_only,
                                  !remote_endpoint.empty());
  auto created = environment.create_peer(config, events, executor);
  if (!created) co_return std::unexpected(created.error());
  std::shared_ptr<WebRtcPeer> peer = std::move(*created);
  events->attach(peer);

  auto fail = [&peer](base::Error error) -> base::Result<HandoffHolder> {
    peer->close();
    return std::unexpected(std::move(error));
  };
  std::string endpoint;
  std::string session_key;
  if (offerer) {
    auto offer = co_await peer->create_offer();
    if (!offer) co_return fail(offer.error());
    auto built = build_webrtc_endpoint(SessionDescription{SdpType::kOffer, *offer}, relay_only);
    if (!built) co_return fail(built.error());
    endpoint = std::move(*built);
    LOG_DEBUG(kTarget, "local offer SDP built ({} bytes, endpoint {} bytes)", offer->size(),
              endpoint.size());
    auto fingerprint = sdp_fingerprint(*offer);
    if (!fingerprint) co_return fail(fingerprint.error());
    session_key = std::move(*fingerprint);
    LOG_DEBUG(kTarget, "Start webrtc with local key: {}", session_key);
  } else {
    auto answer = co_await peer->create_answer(remote.sdp);
    if (!answer) co_return fail(answer.error());
    auto built = build_webrtc_endpoint(SessionDescription{SdpType::kAnswer, *answer}, relay_only);
    if (!built) co_return fail(built.error());
    endpoint = std::move(*built);
    LOG_DEBUG(kTarget, "remote offer SDP received ({} bytes), local answer endpoint {} bytes",
              remote.sdp.size(), endpoint.size());
    session_key = remote_fingerprint;
    LOG_DEBUG(kTarget, "Start webrtc with remote key: {}", session_key);
  }
  if (endpoint.size() > kEndpointUdpBudget) {
    LOG_WARN(kTarget,
             "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP "
             "may never receive it",
             endpoint.size(), kEndpointUdpBudget);
  }

  const std::string key = std::string(offerer ? "offer:" : "answer:") + session_key;
  WebRtcStream stream = make_webrtc_stream(peer, std::move(gate), std::move(candidates.receiver),
                                           std::move(disconnected), session_key,
                                           std::move(endpoint), timeout_ms, relay_only, offerer);
  auto& registry = WebRtcSessionRegistry::instance();
  auto lock = co_await registry.mutex().lock();
  // Another set-up for the same offer may have finished meanwhile: the first usable one stays.
  if (auto registered = reuse_entry(key, relay_only, false)) {
    lock.unlock();
    spawn_peer_close(peer);
    co_return HandoffHolder(std::move(*registered));
  }
  registry.entries().insert_or_assign(key, stream);
  stream.guard->pending.fetch_add(1);
  lock.unlock();
  co_return HandoffHolder(std::move(stream));
}

asio::awaitable<base::Result<WebRtcStream>> webrtc_setup_handoff(std::string_view remote_endpoint,
                                                                 std::uint64_t timeout_ms,
                                                                 bool relay_only) {
  auto executor = webrtc_io_executor();
  if (!executor) co_return base::make_error(kRuntimeUnavailable);
  WebRtcSetupEnvironment environment;
  {
    std::lock_guard lock(environment_mutex());
    environment = installed_environment();
  }

  // Shared by this wait and the set-up's completion: when the wait is dropped first, the result
  // goes with the completion, and a holder nobody took is released there.
  struct Outcome {
    std::mutex mutex;
    bool done = false;
    std::optional<base::Result<HandoffHolder>> result;
    std::string failure;
    runtime::Doorbell bell;
    explicit Outcome(const asio::any_io_executor& executor) : bell(executor) {}
  };
  auto outcome = std::make_shared<Outcome>(*executor);
  asio::co_spawn(*executor,
                 webrtc_stream_setup(std::move(environment), std::string(remote_endpoint),
                                     timeout_ms, relay_only),
                 [outcome](std::exception_ptr failure, base::Result<HandoffHolder> result) {
                   {
                     std::lock_guard lock(outcome->mutex);
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         outcome->failure = e.what();
                       } catch (...) {
                         outcome->failure = "unknown exception";
                       }
                     } else {
                       outcome->result.emplace(std::move(result));
                     }
                     outcome->done = true;
                   }
                   outcome->bell.ring();
                 });
  for (;;) {
    {
      std::lock_guard lock(outcome->mutex);
      if (outcome->done) break;
    }
    co_await outcome->bell.wait();
  }
  std::optional<base::Result<HandoffHolder>> result;
  std::string failure;
  {
    std::lock_guard lock(outcome->mutex);
    result = std::exchange(outcome->result, std::nullopt);
    failure = outcome->failure;
  }
  if (!result) co_return base::make_error(fmt::format("WebRTC setup task failed: {}", failure));
  if (!*result) co_return std::unexpected(result->error());
  auto stream = (*result)->take();
  if (!stream) co_return base::make_error(kHandoffEmpty);
  stream->guard->taken.store(true);
  stream->guard->pending.fetch_sub(1);
  co_return std::move(*stream);
}

}  // namespace vqz_common::webrtc
