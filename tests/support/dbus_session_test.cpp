// ctest-label: integration
#include "tests/support/dbus_session.h"

#include <gtest/gtest.h>

#include "libs/base/process.h"

namespace test_support {
namespace {

TEST(DbusSessionTest, PrivateBusAnswersAndStopsCleanly) {
  auto bus = DbusSession::start();
  ASSERT_TRUE(bus) << bus.error().message();
  auto other = DbusSession::start();
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE((*bus)->address(), (*other)->address());
  EXPECT_EQ((*bus)->address().rfind("unix:path=", 0), 0u);

  base::ProcessOptions client;
  client.env = (*bus)->env();
  auto id =
      base::run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"},
                        client);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(id->success()) << id->err;
  EXPECT_NE(id->out.find("string \""), std::string::npos) << id->out;

  EXPECT_TRUE((*bus)->stop());
  auto after =
      base::run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"},
                        client);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->success());
}

}  // namespace
}  // namespace test_support
