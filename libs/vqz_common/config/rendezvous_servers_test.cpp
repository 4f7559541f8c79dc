#include "libs/vqz_common/config/rendezvous_servers.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "tests/support/temp_home.h"

namespace vqz_common::config {
namespace {

using Servers = std::vector<std::string>;

class RendezvousServersTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
  static void reset_all() {
    reset_store_for_test();
    set_fixed_rendezvous_server("");
  }
  static void set_serial_and_server(int32_t serial, std::string server) {
    with_config2_write([&](Config2& c) {
      c.serial = serial;
      c.rendezvous_server = server;
      return true;
    });
  }

  test_support::TempHome home_;
};

TEST_F(RendezvousServersTest, FallsBackToTheBuiltInServer) {
  ASSERT_EQ(builtin_rendezvous_servers().size(), 1u);
  const std::string builtin = builtin_rendezvous_servers()[0];
  EXPECT_EQ(get_rendezvous_servers(), Servers{builtin});
  EXPECT_EQ(get_rendezvous_server(), builtin + ":21116");
}

TEST_F(RendezvousServersTest, CustomServerGetsTheDefaultPortOnlyWithoutAnyColon) {
  struct Case {
    const char* custom;
    const char* expected;
  };
  const Case cases[] = {{"10.1.2.3", "10.1.2.3:21116"},
                        {"10.1.2.3:4000", "10.1.2.3:4000"},
                        {"2001:db8::1", "2001:db8::1"},
                        {"id.example.org", "id.example.org:21116"}};
  for (const auto& c : cases) {
    set_option("custom-rendezvous-server", c.custom);
    EXPECT_EQ(get_rendezvous_server(), c.expected);
    EXPECT_EQ(get_rendezvous_servers(), Servers{c.custom});
  }
}

TEST_F(RendezvousServersTest, FixedServerOutranksEverything) {
  set_option("custom-rendezvous-server", "custom.example.org");
  set_serial_and_server(9, "fast.example.org");
  set_fixed_rendezvous_server("192.0.2.1:21116");
  EXPECT_EQ(get_rendezvous_server(), "192.0.2.1:21116");
  EXPECT_EQ(get_rendezvous_servers(), Servers{"192.0.2.1:21116"});
}

TEST_F(RendezvousServersTest, StoredFastestServerIsChosenButNotACandidate) {
  set_serial_and_server(0, "fast.example.org");
  EXPECT_EQ(get_rendezvous_server(), "fast.example.org:21116");
  EXPECT_EQ(get_rendezvous_servers(), builtin_rendezvous_servers());
}

TEST_F(RendezvousServersTest, ServerListOptionCountsFromSerialFour) {
  set_option("rendezvous-servers", "a.example.org, b.example.org,,nodot");
  set_serial_and_server(3, "");
  EXPECT_EQ(get_rendezvous_servers(), builtin_rendezvous_servers());
  set_serial_and_server(4, "");
  EXPECT_EQ(get_rendezvous_servers(), (Servers{"a.example.org", " b.example.org"}));
  EXPECT_EQ(get_rendezvous_server(), "a.example.org:21116");
  set_option("rendezvous-servers", "nodot,,");
  EXPECT_EQ(get_rendezvous_servers(), builtin_rendezvous_servers());
}

}  // namespace
}  // namespace vqz_common::config
