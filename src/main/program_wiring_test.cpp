#include "src/main/program_wiring.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/base/build_info.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "src/ipc/fake_desktop_session_source.h"

namespace quorvane {
namespace {

namespace cfg = vqz_common::config;

class ProgramWiringTest : public cfg::testing::ConfigFixture {};

// With nothing stored, the punch and WebRTC switches stay open toward a rendezvous server of
// the product family and close toward any other; a stored value is kept either way.
TEST_F(ProgramWiringTest, PunchAndWebrtcSwitchesFollowTheRendezvousServersFamily) {
  vqz_common::runtime::BlockingPool blocking(kBlockingThreads);
  libquorvane::ipc::testing::FakeDesktopSessionSource desktop;
  vqz_common::transport::TlsMemory tls;
  const vqz_common::transport::Connector connector;
  vqz_common::transport::StreamThreads stream_threads;
  wire_program(blocking, desktop, tls, connector, stream_threads);
  const std::string domain = base::kPublicServerDomain;
  struct Case {
    std::string server;
    std::string stored;
    std::string expected;
  };
  const Case cases[] = {
      {"rs-ny." + domain + ":21116", "", ""},
      {domain + ".", "", ""},
      {"rs.elsewhere.example:21116", "", "N"},
      {"bad" + domain + ":21116", "", "N"},
      {domain + ".evil.example", "", "N"},
      {"rs.elsewhere.example", "Y", "Y"},
      {"rs." + domain, "N", "N"},
  };
  for (const auto& c : cases) {
    for (const char* key : {"enable-udp-punch", "enable-ipv6-punch", "enable-webrtc"}) {
      SCOPED_TRACE(c.server + " " + key + " stored '" + c.stored + "'");
      cfg::override_settings().insert("custom-rendezvous-server", c.server);
      cfg::set_local_option(key, c.stored);
      EXPECT_EQ(cfg::get_option_normalized(key), c.expected);
    }
  }
}

}  // namespace
}  // namespace quorvane
