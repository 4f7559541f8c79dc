#pragma once

// The mouse-position service's body: every peer but the one whose input moved the cursor
// lately learns where the cursor is.

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "src/server/service/input_records.h"
#include "src/server/service/service.h"

namespace libquorvane::server::input_service {

// The last position seen (unknown: nothing seen since start or since the last subscriber left).
struct MousePosState {
  service::CursorPosition last;
};

// Both records outlive the pass.
struct MousePosSources {
  service::CursorPositionRecord* cursor = nullptr;
  service::PeerInputRecord* peer_input = nullptr;
  const base::Clock* clock = &base::system_clock();
};

// A peer whose input reached the desktop at most this long ago gets no position messages.
inline constexpr std::int64_t kRecentPeerInputMs = 299;

// One pass: a changed position goes to every subscriber but the recent input's connection; the
// first known position is only remembered. Never fails.
base::Result<void> mouse_pos_pass(const service::PlainServiceHandle& service, MousePosState& state,
                                  const MousePosSources& sources);

}  // namespace libquorvane::server::input_service
