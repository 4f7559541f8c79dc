#include "libs/vqz_common/transport/option_change.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/transport/tls_settings.h"
#include "tests/support/temp_home.h"

namespace vqz_common::transport {
namespace {

class OptionChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    set_restart_targets({
        .restart_mediator = [this] { ++mediator_restarts_; },
        .restart_audio = [this] { ++audio_restarts_; },
        .switch_voice_call_input = [this](const std::string& s) { voice_inputs_.push_back(s); },
    });
    config::set_option("allow-insecure-tls-fallback", "Y");
    record_tls_result("wss://srv.example:443/ws/id", TlsType::kNativeTls, false);
  }
  void TearDown() override {
    set_restart_targets({});
    reset_all();
  }
  static void reset_all() {
    config::reset_config_for_test();
    config::reset_key_pair_for_test();
    config::reset_config2_for_test();
    config::reset_settings_maps_for_test();
    config::set_fixed_rendezvous_server("");
    clear_tls_records();
  }
  bool tls_record_kept() const {
    return recorded_tls_type("wss://srv.example:443/ws/id").has_value();
  }

  test_support::TempHome home_;
  int mediator_restarts_ = 0;
  int audio_restarts_ = 0;
  std::vector<std::string> voice_inputs_;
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
    mediator_restarts_ = audio_restarts_ = 0;
    voice_inputs_.clear();
    auto before = OptionSnapshot::take();
    config::set_option(c.key, c.value);
    check_option_changes(std::move(before));
    EXPECT_EQ(mediator_restarts_, c.mediator) << c.key;
    EXPECT_EQ(audio_restarts_, c.audio) << c.key;
    EXPECT_EQ(tls_record_kept(), c.tls_kept) << c.key;
    EXPECT_EQ(voice_inputs_, c.voice) << c.key;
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
  check_option_changes(unchanged);
  EXPECT_EQ(mediator_restarts_, 0);
  EXPECT_EQ(audio_restarts_, 0);
  EXPECT_TRUE(voice_inputs_.empty());
  EXPECT_TRUE(tls_record_kept());

  auto before = OptionSnapshot::take();
  config::set_option("rendezvous-servers", "b.example,a.example");
  check_option_changes(std::move(before));
  EXPECT_EQ(mediator_restarts_, 1);
  EXPECT_TRUE(tls_record_kept());
}

}  // namespace
}  // namespace vqz_common::transport
