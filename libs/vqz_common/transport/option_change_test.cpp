#include "libs/vqz_common/transport/option_change.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "libs/vqz_common/transport/proxy_test_support.h"
#include "libs/vqz_common/transport/tls_settings.h"
#include "tests/support/temp_home.h"

namespace vqz_common::transport {
namespace {

// Counts what the check asks of each service.
class CountingTargets : public RestartTargets {
 public:
  void restart_mediator() override { ++mediator_restarts; }
  void restart_audio() override { ++audio_restarts; }
  void switch_voice_call_input(const std::string& input) override { voice_inputs.push_back(input); }
  int mediator_restarts = 0;
  int audio_restarts = 0;
  std::vector<std::string> voice_inputs;
};

class OptionChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    targets_ = CountingTargets();
    tls_.clear();
    config::set_option("allow-insecure-tls-fallback", "Y");
    tls_.record("wss://srv.example:443/ws/id", TlsType::kNativeTls, false);
  }
  void TearDown() override { reset_all(); }
  static void reset_all() {
    config::reset_store_for_test();
    config::set_fixed_rendezvous_server("");
  }
  bool tls_record_kept() const { return tls_.tls_type("wss://srv.example:443/ws/id").has_value(); }

  test_support::TempHome home_;
  CountingTargets targets_;
  TlsMemory tls_;
};

TEST_F(OptionChangeTest, EachOptionRaisesItsOwnRestarts) {
  struct Case {
    const char* key;
    const char* value;
    int mediator;
    int audio;
    bool tls_kept;
    std::vector<std::string> voice;
  };
  const Case cases[] = {
      {"allow-insecure-tls-fallback", "", 1, 0, false, {}},
      {"api-server", "https://api.example", 1, 0, true, {}},
      {"stop-service", "Y", 1, 0, true, {}},
      {"allow-websocket", "Y", 1, 0, true, {}},
      {"disable-udp", "Y", 1, 0, true, {}},
      {"audio-input", "Mic 2", 0, 1, true, {}},
      {"voice-call-input", "Headset", 0, 0, true, {"Headset"}},
  };
  for (const auto& c : cases) {
    SetUp();
    auto before = OptionSnapshot::take();
    config::set_option(c.key, c.value);
    testing::LogCapture::get().take();
    check_option_changes(before, targets_, &tls_);
    // Each service logs its own restart when it takes the request; the check adds no record,
    // which would double the mediator's "server restart".
    const auto records = testing::LogCapture::get().take();
    EXPECT_TRUE(testing::matching(records, "restart").empty()) << c.key;
    EXPECT_EQ(targets_.mediator_restarts, c.mediator) << c.key;
    EXPECT_EQ(targets_.audio_restarts, c.audio) << c.key;
    EXPECT_EQ(tls_record_kept(), c.tls_kept) << c.key;
    EXPECT_EQ(targets_.voice_inputs, c.voice) << c.key;
  }
}

TEST_F(OptionChangeTest, ReorderedServersCountAndIdenticalConfigDoesNothing) {
  config::with_config2_write([](config::Config2& c) {
    c.serial = 9;
    return true;
  });
  config::set_option("rendezvous-servers", "a.example,b.example");
  auto unchanged = OptionSnapshot::take();
  ASSERT_EQ(unchanged.rendezvous_servers, (std::vector<std::string>{"a.example", "b.example"}));
  check_option_changes(unchanged, targets_, &tls_);
  EXPECT_EQ(targets_.mediator_restarts, 0);
  EXPECT_EQ(targets_.audio_restarts, 0);
  EXPECT_TRUE(targets_.voice_inputs.empty());
  EXPECT_TRUE(tls_record_kept());

  auto before = OptionSnapshot::take();
  config::set_option("rendezvous-servers", "b.example,a.example");
  check_option_changes(before, targets_, &tls_);
  EXPECT_EQ(targets_.mediator_restarts, 1);
  EXPECT_TRUE(tls_record_kept());
}

}  // namespace
}  // namespace vqz_common::transport
