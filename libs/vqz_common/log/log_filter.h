#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::log {

// Targets under which the diagnostics of outside facilities are recorded when a bridge forwards
// them into our log. They are chatty at debug, so the default filter lowers them.
namespace targets {
inline constexpr std::string_view kHttpClient = "http_client";
inline constexpr std::string_view kHttpConnection = "http_client::connection";
inline constexpr std::string_view kTls = "tls";
inline constexpr std::string_view kWebRtc = "webrtc";
inline constexpr std::string_view kWebRtcSctp = "webrtc::sctp";
inline constexpr std::string_view kWebRtcIceAgentInternal = "webrtc::ice::agent_internal";
inline constexpr std::string_view kWebRtcPeerConnection = "webrtc::peer_connection";
inline constexpr std::string_view kWaylandClient = "wayland_client";
}  // namespace targets

// The environment variable whose text replaces the default filter.
inline constexpr const char* kFilterEnvVar = "QUORVANE_LOG";

// Everything of ours (and anything not named) from debug up; outside facilities quieter.
std::string_view default_filter_text();

// "debug,vqz_common::config=trace,tls=warn": a default level and target/level pairs. A pair
// names a target and everything below it ("a::b" covers "a::b::c" but not "a::bc"); the longest
// matching pair decides.
class TargetFilter {
 public:
  // A text with an unknown level word, an empty target or any other malformed part is refused
  // whole, so a typo never silently logs more or less than asked.
  static base::Result<TargetFilter> parse(std::string_view text);
  static TargetFilter default_filter();

  Level max_level(std::string_view target) const;
  bool allows(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level default_level_ = Level::kError;
  std::vector<Directive> directives_;  // longest target first
};

std::optional<Level> parse_level(std::string_view word);

}  // namespace vqz_common::log
