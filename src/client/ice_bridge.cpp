#include "src/client/ice_bridge.h"

#include <utility>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "proto/rendezvous.pb.h"

namespace libquorvane::client {

namespace {

constexpr const char* kTarget = "libquorvane::client";

struct PendingResend {
  TaskClock::time_point sent;
  std::vector<std::uint8_t> message;
};

enum class SendOutcome { kSent, kTimedOut, kFailed };

asio::awaitable<std::pair<SendOutcome, std::string>> send_bounded(
    FramedStream& stream, const std::vector<std::uint8_t>& message) {
  auto sent = co_await vqz_common::runtime::timeout_future<void>(
      kIceSendTimeoutMs, stream.send(std::span<const std::uint8_t>(message)));
  if (sent) co_return std::pair{SendOutcome::kSent, std::string()};
  if (sent.error().kind() == base::ErrorKind::kTimeout &&
      sent.error().message() == vqz_common::runtime::kDeadlineElapsed) {
    co_return std::pair{SendOutcome::kTimedOut, std::string()};
  }
  co_return std::pair{SendOutcome::kFailed, sent.error().message()};
}

}  // namespace

asio::awaitable<IceBridgeCounts> ice_candidate_bridge(FramedStream rendezvous,
                                                      AddRemoteCandidate add_remote, std::string id,
                                                      std::string session_key, StopSignal stop,
                                                      IceCandidateReceiver local_candidates) {
  SteadyTaskClock clock;
  co_return co_await ice_candidate_bridge(std::move(rendezvous), std::move(add_remote),
                                          std::move(id), std::move(session_key), std::move(stop),
                                          std::move(local_candidates), clock);
}

asio::awaitable<IceBridgeCounts> ice_candidate_bridge(FramedStream rendezvous,
                                                      AddRemoteCandidate add_remote, std::string id,
                                                      std::string session_key, StopSignal stop,
                                                      IceCandidateReceiver local_candidates,
                                                      TaskClock& clock) {
  IceBridgeCounts counts;
  std::vector<PendingResend> pending;
  bool local_open = static_cast<bool>(local_candidates);
  TaskClockView view(clock);
  vqz_common::runtime::RateLimitGate add_gate(std::chrono::seconds(60), view);
  vqz_common::runtime::RateLimitGate drop_gate(std::chrono::seconds(60), view);
  struct CloseOnExit {
    FramedStream& stream;
    ~CloseOnExit() {
      if (stream) stream.close();
    }
  } close_on_exit{rendezvous};

  for (;;) {
    // 1. The stop signal, without waiting.
    if (!stop || stop.try_receive() || stop.closed()) co_return counts;

    // 2. New local candidates, without waiting.
    while (local_open) {
      auto candidate = local_candidates.try_receive();
      if (!candidate) {
        if (local_candidates.closed()) {
          local_candidates.reset();
          local_open = false;
        }
        break;
      }
      vqz::RendezvousMessage message;
      auto& ice = message.mut_ice_candidate();
      ice.id = id;
      ice.session_key = session_key;
      ice.candidate = std::move(*candidate);
      auto bytes = base::proto::rendezvous_message_write_to_bytes(message);
      if (!bytes) continue;
      auto [outcome, error] = co_await send_bounded(rendezvous, *bytes);
      if (outcome == SendOutcome::kTimedOut) {
        LOG_WARN(kTarget, "WebRTC ICE candidate send timed out");
        co_return counts;
      }
      if (outcome == SendOutcome::kFailed) {
        LOG_WARN(kTarget, "failed to send WebRTC ICE candidate: {}", error);
        co_return counts;
      }
      ++counts.sent;
      pending.push_back({clock.now(), std::move(*bytes)});
    }

    // 3. Second sends of candidates at least 400 ms old.
    for (std::size_t i = 0; i < pending.size();) {
      if (clock.now() - pending[i].sent < kIceResendAge) {
        ++i;
        continue;
      }
      std::vector<std::uint8_t> message = std::move(pending[i].message);
      pending[i] = std::move(pending.back());
      pending.pop_back();
      auto [outcome, error] = co_await send_bounded(rendezvous, message);
      if (outcome == SendOutcome::kTimedOut) {
        LOG_WARN(kTarget, "WebRTC ICE candidate re-send timed out");
        co_return counts;
      }
      if (outcome == SendOutcome::kFailed) {
        LOG_WARN(kTarget, "failed to re-send WebRTC ICE candidate: {}", error);
        co_return counts;
      }
      ++counts.resent;
    }

    // 4. Candidates from the server, waiting at most 100 ms.
    auto frame = co_await vqz_common::runtime::timeout_future<std::optional<base::proto::Bytes>>(
        kIceReceiveTimeoutMs, rendezvous.next());
    if (!frame) {
      if (frame.error().kind() == base::ErrorKind::kTimeout &&
          frame.error().message() == vqz_common::runtime::kDeadlineElapsed) {
        continue;
      }
      LOG_DEBUG(kTarget, "WebRTC ICE bridge socket read ended: {}", frame.error().message());
      co_return counts;
    }
    if (!*frame) co_return counts;
    auto message = base::proto::rendezvous_message_parse(**frame);
    if (!message || !message->has_ice_candidate()) continue;
    const auto& ice = message->ice_candidate();
    if (ice.session_key.empty() || ice.session_key != session_key || ice.candidate.empty()) {
      continue;
    }
    if (counts.added >= kMaxBridgedIceCandidates) {
      ++counts.dropped;
      if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(drop_gate); opened) {
        LOG_WARN(kTarget, "dropped {} remote WebRTC ICE candidate(s) past {}", repeats,
                 kMaxBridgedIceCandidates);
      }
      continue;
    }
    auto added = add_remote ? add_remote(ice.candidate)
                            : base::Result<void>(base::make_error("no WebRTC stream"));
    if (added) {
      ++counts.added;
      continue;
    }
    ++counts.rejected;
    if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(add_gate); opened) {
      LOG_WARN(kTarget, "failed to add {} WebRTC ICE candidate(s), last: {}", repeats,
               added.error().message());
    }
  }
}

}  // namespace libquorvane::client
