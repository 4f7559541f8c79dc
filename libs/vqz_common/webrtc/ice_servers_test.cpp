#include "libs/vqz_common/webrtc/ice_servers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"

namespace vqz_common::webrtc {

void PrintTo(const IceServerEntry& entry, std::ostream* out) {
  *out << "{";
  for (const auto& url : entry.urls) *out << url << " ";
  *out << "user '" << entry.username << "' credential '" << entry.credential << "'}";
}

namespace {

using log::LogCapture;

struct Configured {
  std::string url;
  std::string username = {};
  std::string credential = {};
};

TEST(IceServers, OptionTable) {
  struct Case {
    std::string option;
    bool builtin_first;
    std::vector<Configured> entries;
    std::vector<std::string> warnings;
  };
  const std::string turn_warning_tail = " (use turn://user:pass@host:port)";
  const std::vector<Case> cases = {
      {"", true, {}, {}},
      {"   ", true, {}, {}},
      {"stun:stun.example.org", false, {{"stun:stun.example.org:3478"}}, {}},
      {"stun:stun.example.org:19302", false, {{"stun:stun.example.org:19302"}}, {}},
      {"STUN:Stun.Example.org:+5", false, {{"stun:Stun.Example.org:5"}}, {}},
      {"stun://stun.example.org", false, {{"stun:stun.example.org:3478"}}, {}},
      // Hosts of non-special URLs are opaque: their case stays.
      {"stun://Stun.Example.ORG:7?transport=udp", false, {{"stun:Stun.Example.ORG:7"}}, {}},
      {"turn://al%20ice:p%40ss%FF@turn.example.org",
       true,
       {{"turn:turn.example.org:3478", "al ice", "p@ss\xEF\xBF\xBD"}},
       {}},
      {"turns://u:p@[::1]:5349", true, {{"turns:[::1]:5349", "u", "p"}}, {}},
      {"turn:turn.example.org:3478",
       true,
       {},
       {"Ignoring TURN server without credentials: turn:turn.example.org:3478" +
        turn_warning_tail}},
      {"turn://user@turn.example.org",
       true,
       {},
       {"Ignoring TURN server without credentials: turn:turn.example.org:3478" +
        turn_warning_tail}},
      {"stun:2001:db8::1",
       true,
       {},
       {"Ignoring ICE server 2001:db8::1: bracket IPv6 literals as [addr]:port"}},
      {"stun:[2001:db8::1]:3479", false, {{"stun:[2001:db8::1]:3479"}}, {}},
      {"stun:[2001:db8::1]", false, {{"stun:[2001:db8::1]:3478"}}, {}},
      {"stun:[2001:db8::1]:x", false, {{"stun:[2001:db8::1]:3478"}}, {}},
      {"stun:[2001:db8::1", true, {}, {}},
      {"stun:host:", true, {}, {"Ignoring ICE server host:: invalid port"}},
      {"stun:host:65536", true, {}, {"Ignoring ICE server host:65536: invalid port"}},
      {"stun:host:-1", true, {}, {"Ignoring ICE server host:-1: invalid port"}},
      {"stun:host:65535?x#y", false, {{"stun:host:65535"}}, {}},
      // Credentials written without the two slashes are not logged with the refused item.
      {"turn:alice:s3cret@turn.example.org:3478",
       true,
       {},
       {"Ignoring ICE server ***@turn.example.org:3478: bracket IPv6 literals as [addr]:port"}},
      {"turn:alice:s3cret@turn.example.org",
       true,
       {},
       {"Ignoring ICE server ***@turn.example.org: invalid port"}},
      {"stun::3478", true, {}, {}},
      {"stun:", true, {}, {}},
      {"stun:?x", true, {}, {}},
      {"stun://", true, {}, {}},
      {"http://stun.example.org", true, {}, {}},
      {"not a url", true, {}, {}},
      {"stun:a.example,, ,  stun:b.example:1 ",
       false,
       {{"stun:a.example:3478"}, {"stun:b.example:1"}},
       {}},
      {"stuns:secure.example", false, {{"stuns:secure.example:3478"}}, {}},
      {"turns://u:p@relay.example", true, {{"turns:relay.example:3478", "u", "p"}}, {}},
      {"turn://u:p@relay.example,stun:s.example",
       false,
       {{"turn:relay.example:3478", "u", "p"}, {"stun:s.example:3478"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    LogCapture::get().take();
    const auto servers = parse_ice_servers(c.option);
    std::vector<IceServerEntry> expected;
    if (c.builtin_first) expected.push_back(builtin_stun_servers());
    for (const auto& entry : c.entries) {
      expected.push_back(IceServerEntry{{entry.url}, entry.username, entry.credential});
    }
    EXPECT_EQ(servers, expected);
    EXPECT_EQ(LogCapture::get().take(), c.warnings);
  }
}

TEST(IceServers, BuiltinEntryIsFourStunServersOnTheirPorts) {
  const auto& builtin = builtin_stun_servers();
  ASSERT_EQ(builtin.urls.size(), 4u);
  const char* ports[] = {":3478", ":19302", ":3478", ":443"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(builtin.urls[i].starts_with("stun:")) << builtin.urls[i];
    EXPECT_TRUE(builtin.urls[i].ends_with(ports[i])) << builtin.urls[i];
  }
  EXPECT_TRUE(builtin.username.empty() && builtin.credential.empty());
}

TEST(IceServers, TurnIsConfiguredOnlyByATurnEntry) {
  EXPECT_FALSE(has_turn_server(parse_ice_servers("")));
  EXPECT_FALSE(has_turn_server(parse_ice_servers("turns:x:1")));
  EXPECT_TRUE(has_turn_server(parse_ice_servers("turn://u:p@x")));
  EXPECT_TRUE(has_turn_server(parse_ice_servers("stun:s,turns://u:p@x:5349")));
}

}  // namespace
}  // namespace vqz_common::webrtc
