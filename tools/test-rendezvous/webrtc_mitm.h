#pragma once

// The broker's man in the middle (--webrtc=mitm): for a requester's WebRTC offer it answers with
// a data channel of its own and offers the host another one, carries each side's candidates to
// its own peer connections instead of to the other side, and bridges the two channels' messages
// once both are open. Each side then meets a certificate of ours in place of the other's: the
// signed identity of the host names the host's, which the requester must refuse.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "libs/base/result.h"
#include "tools/test-rendezvous/rendezvous_handlers.h"

namespace test_rendezvous {

// Installs the WebRTC set-up of this process: GStreamer peers whose "ice-servers" option is
// `ice_servers` (every other option empty).
void install_mitm_setup(std::string ice_servers);

// The requester's `offer` (its link `requester`, known as `requester_key`) for the host reached by
// `host`: our own offer for the host, or why there is none. Our local candidates go out as they
// come, each under the session key its side knows.
boost::asio::awaitable<base::Result<std::string>> mitm_take_offer(
    std::string requester_key, std::weak_ptr<RendezvousConnection> requester,
    std::function<std::shared_ptr<RendezvousConnection>()> host, std::string offer);

// The host's answer to our offer for `requester_key`: our answer for the requester, or why
// there is none.
boost::asio::awaitable<base::Result<std::string>> mitm_take_answer(const std::string& requester_key,
                                                                   std::string answer);

// A candidate of either side for our peer connection of its session key; false when no session
// of ours has that key.
bool mitm_take_candidate(const std::string& session_key, const std::string& candidate);

}  // namespace test_rendezvous
