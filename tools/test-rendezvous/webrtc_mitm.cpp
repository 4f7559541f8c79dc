#include "tools/test-rendezvous/webrtc_mitm.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/fragments.h"
#include "libs/vqz_common/webrtc/gst/gst_webrtc_peer.h"
#include "libs/vqz_common/webrtc/signalling.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"
#include "libs/vqz_common/webrtc/webrtc_stream.h"

namespace test_rendezvous {
namespace {

namespace asio = boost::asio;
namespace wr = vqz_common::webrtc;

constexpr std::uint64_t kSetupMs = 18'000;
constexpr std::uint64_t kOpenMs = 60'000;

struct MitmSession {
  // Answers the requester's offer.
  wr::WebRtcStream toward_requester;
  // Offers to the host.
  wr::WebRtcStream toward_host;
  // The host's candidates that came before its answer (its peer connection takes none yet).
  std::vector<std::string> early_host_candidates;
  bool answered = false;
  // The host's link, for our candidates toward it: they go once it answered, as a requester's
  // do (the host takes candidates only for an answer it has made).
  std::function<std::shared_ptr<RendezvousConnection>()> host;
};

struct MitmState {
  std::mutex mutex;
  // By the requester's address.
  std::map<std::string, std::shared_ptr<MitmSession>> sessions;
  // By the session key each side's candidates carry.
  std::map<std::string, std::shared_ptr<MitmSession>> by_key;
};

MitmState& state() {
  static MitmState s;
  return s;
}

asio::awaitable<void> send_candidates(wr::WebRtcStream from,
                                      std::function<std::shared_ptr<RendezvousConnection>()> to) {
  while (auto text = co_await wr::next_local_candidate(from)) {
    auto link = to();
    if (!link) co_return;
    vqz::RendezvousMessage msg;
    auto& ice = msg.mut_ice_candidate();
    ice.session_key = from.session_key;
    ice.candidate = std::move(*text);
    if (!co_await link->send(msg)) co_return;
  }
}

void close_both(const MitmSession& s) {
  wr::spawn_peer_close(s.toward_requester.peer_connection);
  wr::spawn_peer_close(s.toward_host.peer_connection);
}

asio::awaitable<void> pump(std::shared_ptr<MitmSession> s, wr::WebRtcStream from,
                           wr::WebRtcStream to) {
  for (;;) {
    auto message = co_await wr::read_webrtc_message(from);
    if (!message || !*message) break;
    if (!co_await wr::webrtc_send(to, std::move(**message))) break;
  }
  close_both(*s);
}

// Once both channels are open, whatever one side sends goes on to the other.
asio::awaitable<void> bridge(std::shared_ptr<MitmSession> s) {
  auto requester_open = co_await wr::wait_webrtc_connected(s->toward_requester, kOpenMs);
  auto host_open = co_await wr::wait_webrtc_connected(s->toward_host, kOpenMs);
  if (!requester_open || !host_open) {
    close_both(*s);
    co_return;
  }
  wr::set_webrtc_max_message_size(s->toward_requester, wr::kMaxWebRtcMessage);
  wr::set_webrtc_max_message_size(s->toward_host, wr::kMaxWebRtcMessage);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, pump(s, s->toward_requester, s->toward_host), asio::detached);
  asio::co_spawn(executor, pump(s, s->toward_host, s->toward_requester), asio::detached);
}

}  // namespace

void install_mitm_setup(std::string ice_servers) {
  wr::set_webrtc_setup_environment(wr::WebRtcSetupEnvironment{
      wr::create_gst_webrtc_peer, [ice = std::move(ice_servers)](std::string_view name) {
        return name == "ice-servers" ? ice : std::string();
      }});
}

asio::awaitable<base::Result<std::string>> mitm_take_offer(
    std::string requester_key, std::weak_ptr<RendezvousConnection> requester,
    std::function<std::shared_ptr<RendezvousConnection>()> host, std::string offer) {
  auto all = wr::endpoint_allows_all_candidates(offer);
  if (!all) co_return std::unexpected(all.error());
  auto toward_requester = co_await wr::webrtc_setup_handoff(offer, kSetupMs, !*all);
  if (!toward_requester) co_return std::unexpected(toward_requester.error());
  auto toward_host = co_await wr::webrtc_setup_handoff("", kSetupMs, true);
  if (!toward_host) {
    wr::spawn_peer_close(toward_requester->peer_connection);
    co_return std::unexpected(toward_host.error());
  }
  auto session = std::make_shared<MitmSession>();
  session->toward_requester = *toward_requester;
  session->toward_host = *toward_host;
  session->host = std::move(host);
  {
    std::lock_guard lock(state().mutex);
    state().sessions[requester_key] = session;
    state().by_key[toward_requester->session_key] = session;
    state().by_key[toward_host->session_key] = session;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 send_candidates(*toward_requester, [requester] { return requester.lock(); }),
                 asio::detached);
  asio::co_spawn(executor, bridge(session), asio::detached);
  co_return *toward_host->local_endpoint;
}

asio::awaitable<base::Result<std::string>> mitm_take_answer(const std::string& requester_key,
                                                            std::string answer) {
  std::shared_ptr<MitmSession> session;
  {
    std::lock_guard lock(state().mutex);
    auto found = state().sessions.find(requester_key);
    if (found != state().sessions.end()) session = found->second;
  }
  if (!session) co_return base::make_error("no offer of ours for this requester");
  auto runtime = wr::webrtc_io_executor();
  if (!runtime) co_return base::make_error(wr::kRuntimeUnavailable);
  auto set = co_await asio::co_spawn(
      *runtime, wr::set_remote_endpoint(*session->toward_host.peer_connection, std::move(answer)),
      asio::use_awaitable);
  if (!set) co_return std::unexpected(set.error());
  std::vector<std::string> early;
  {
    std::lock_guard lock(state().mutex);
    session->answered = true;
    early = std::exchange(session->early_host_candidates, {});
  }
  for (const std::string& candidate : early) {
    (void)wr::webrtc_signal_handler(*session->toward_host.peer_connection, candidate);
  }
  asio::co_spawn(co_await asio::this_coro::executor,
                 send_candidates(session->toward_host, session->host), asio::detached);
  co_return *session->toward_requester.local_endpoint;
}

bool mitm_take_candidate(const std::string& session_key, const std::string& candidate) {
  std::shared_ptr<MitmSession> session;
  {
    std::lock_guard lock(state().mutex);
    auto found = state().by_key.find(session_key);
    if (found == state().by_key.end()) return false;
    session = found->second;
    if (session_key == session->toward_host.session_key && !session->answered) {
      session->early_host_candidates.push_back(candidate);
      return true;
    }
  }
  const wr::WebRtcStream& stream = session_key == session->toward_host.session_key
                                       ? session->toward_host
                                       : session->toward_requester;
  (void)wr::webrtc_signal_handler(*stream.peer_connection, candidate);
  return true;
}

}  // namespace test_rendezvous
