#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "libs/vqz_common/config/config_settings.h"
#include "src/platform/linux/linux_platform.h"

namespace libquorvane::platform::linux {
namespace {

TEST(ConnType, IncomingAndOutgoingOnlyReadTheSameSettingExactly) {
  struct Case {
    std::optional<std::string> conn_type;
    bool incoming;
    bool outgoing;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"incoming", true, false},  {"outgoing", false, true},
      {"", false, false},           {"Incoming", false, false}, {"incoming ", false, false},
      {"both", false, false},
  };
  auto& settings = vqz_common::config::custom_client_settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conn_type.value_or("(absent)"));
    settings.erase("conn-type");
    if (c.conn_type) settings.insert("conn-type", *c.conn_type);
    EXPECT_EQ(is_incoming_only(), c.incoming);
    EXPECT_EQ(is_outgoing_only(), c.outgoing);
  }
  settings.erase("conn-type");
}

}  // namespace
}  // namespace libquorvane::platform::linux
